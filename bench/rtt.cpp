// Round-trip time of 64-byte messages over TCP.
//   rtt serve PORT            echo server on 127.0.0.1:PORT (runs until killed)
//   rtt measure PORT COUNT    COUNT round trips to 127.0.0.1:PORT; prints "p50 p99" in µs
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Repeats send or recv until exactly n bytes have moved. It returns false on an error or on recv's
// 0 at peer close; MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising
// SIGPIPE.
bool full(int fd, char* p, size_t n, bool write) {
  size_t done = 0;
  while (done < n) {
    ssize_t r =
        write ? ::send(fd, p + done, n - done, MSG_NOSIGNAL) : ::recv(fd, p + done, n - done, 0);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: rtt serve PORT | rtt measure PORT COUNT\n");
    return 2;
  }
  int port = std::atoi(argv[2]);
  int one = 1;
  if (std::strcmp(argv[1], "serve") == 0) {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    // SO_REUSEADDR lets a new server bind a port still in TIME_WAIT from an earlier run.
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = loopback(port);
    if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 128) != 0)
      return 1;
    for (;;) {
      int c = ::accept(l, nullptr, nullptr);
      if (c < 0) continue;
      // One detached thread per connection echoes fixed 64-byte messages until either direction
      // fails, then closes the socket.
      std::thread([c, one] {
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buf[64];
        while (full(c, buf, 64, false) && full(c, buf, 64, true)) {
        }
        ::close(c);
      }).detach();
    }
  }
  int count = argc > 3 ? std::atoi(argv[3]) : 10000;
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // TCP_NODELAY on both ends keeps each 64-byte write from being held back by Nagle's algorithm.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto a = loopback(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
  char buf[64] = {1};
  std::vector<double> us;
  // The first 200 round trips are warm-up and are not recorded.
  for (int i = 0; i < count + 200; i++) {
    auto t0 = std::chrono::steady_clock::now();
    if (!full(s, buf, 64, true) || !full(s, buf, 64, false)) return 1;
    if (i >= 200)
      us.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  // Percentiles by index into sorted samples: for 10000 samples, us[5000] and us[9900].
  std::printf("%.1f %.1f\n", us[us.size() / 2], us[us.size() * 99 / 100]);
  return 0;
}
