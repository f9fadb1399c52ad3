// mdns_tool respond IP ID   answers every query on UDP 5353 by unicast, as an
//                           eWeLink device with that id at that address would
// mdns_tool browse IP...    browses with the agent's BrowseEwelink, hosts as given;
//                           prints "id ip" per device and the time it took
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <iostream>

#include "scan/mdns.h"
#include "support/mdnsmsg.h"

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "respond") == 0) {
    std::string ip = argv[2], id = argv[3];
    std::string inst = "eWeLink_" + id + "._ewelink._tcp.local.";
    std::string host = "eWeLink_" + id + ".local.";
    auto answer = testsupport::EncodeAnswer(
        {{"_ewelink._tcp.local. 120 IN PTR " + inst},
         {},
         {inst + " 120 IN TXT \"txtvers=1\" \"id=" + id + "\" \"type=plug\"",
          inst + " 120 IN SRV 0 0 8081 " + host, host + " 120 IN A " + ip}});
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    std::cout << "ready" << std::endl;
    for (;;) {
      char buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      if (::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0)
        return 1;
      ::sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
  if (argc >= 2 && std::strcmp(argv[1], "browse") == 0) {
    std::vector<scan::Host> hosts;
    for (int i = 2; i < argc; i++) hosts.push_back({argv[i], ""});
    auto start = std::chrono::steady_clock::now();
    auto devices = scan::BrowseEwelink(base::Context(), hosts);
    for (const auto& d : devices) std::cout << d.DeviceID << ' ' << d.IP << '\n';
    std::cerr << "took "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
              << " s\n";
    return 0;
  }
  return 2;
}
