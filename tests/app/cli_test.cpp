// The command line as a user meets it: the real binary, its outputs and exit codes.
// set-cliente and status always read /etc/quillnet/quillnet.yaml, so those runs
// happen in a private mount namespace whose /etc is an empty tmpfs.

#include <gtest/gtest.h>

#include "support/tmpdir.h"

namespace app {
namespace {

using testsupport::ProcessResult;
using testsupport::QuillnetBinary;
using testsupport::RunProcess;
using testsupport::TempDir;

// The exact usage text printed on standard error for no, empty, unknown or wrongly cased commands;
// comparisons are byte for byte.
const char* kUsage = "uso: quillnet <run|set-cliente|status|tunnel|version> [args]\n";

// args is taken by value so the binary path can be put in front as argv[0].
ProcessResult quillnet(std::vector<std::string> args) {
  args.insert(args.begin(), QuillnetBinary());
  return RunProcess(args);
}

// Runs quillnet with /etc/quillnet/quillnet.yaml holding config (no file when
// config is empty).
ProcessResult withEtcConfig(const TempDir& dir, const std::string& config,
                            std::vector<std::string> args) {
  // With an empty config, QN_CONFIG is empty, the script's -n test skips creating /etc/quillnet,
  // and the binary finds no config file.
  std::string src = config.empty() ? "" : dir.Write("etc.yaml", config);
  // Runs inside unshare -m, so the tmpfs over /etc is seen only by this process tree; exit 99
  // marks a failed mount apart from the binary's codes 1 and 2, and exec hands the shell's $0 and
  // arguments to the binary.
  std::string script =
      "mount -t tmpfs none /etc || exit 99\n"
      "if [ -n \"$QN_CONFIG\" ]; then mkdir /etc/quillnet && cat \"$QN_CONFIG\" > "
      "/etc/quillnet/quillnet.yaml; fi\n"
      "exec \"$0\" \"$@\"\n";
  // With sh -c, the word after the script becomes $0, so the binary path lands in $0 and the
  // quillnet args in "$@".
  std::vector<std::string> argv = {"unshare", "-m", "sh", "-c", script, QuillnetBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv, {{"QN_CONFIG", src}});
}

// Mounting needs privileges that not every test host grants; tests that need it skip when this
// trial mount fails.
bool haveMountNamespaces() {
  return RunProcess({"unshare", "-m", "sh", "-c", "mount -t tmpfs none /mnt"}).exitCode == 0;
}

TEST(Cli, UsageAndVersion) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", kUsage},
      {{""}, 2, "", kUsage},
      {{"RUN"}, 2, "", kUsage},
      {{"bogus", "x"}, 2, "", kUsage},
      {{"version"}, 0, "quillnet dev\n", ""},
      {{"version", "extra", "--flag"}, 0, "quillnet dev\n", ""},
      {{"set-cliente"}, 2, "", "uso: quillnet set-cliente <ID>\n"},
  };
  for (const auto& c : cases) {
    auto r = quillnet(c.args);
    std::string what = c.args.empty() ? "<none>" : c.args[0];
    EXPECT_EQ(r.exitCode, c.code) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

TEST(Cli, AdminCommandsThroughDefaultConfig) {
  if (!haveMountNamespaces()) GTEST_SKIP() << "no mount namespaces here";
  TempDir dir;
  std::string state = dir / "state";
  // state_dir points into the temp dir so set-cliente writes there and not on the host.
  std::string config = "server_addr: gw.example:443\ncliente_id: 9\nstate_dir: " + state + "\n";

  auto status = withEtcConfig(dir, config, {"status"});
  EXPECT_EQ(status.exitCode, 0) << status.err;
  EXPECT_EQ(status.out, "server:     gw.example:443\ncliente_id: 9\ndevices ativos: 0\n");

  auto set = withEtcConfig(dir, config, {"set-cliente", "123", "ignored"});
  EXPECT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(set.out, "cliente_id setado: 123\n");
  // The id is written with a trailing newline; arguments after the id are ignored.
  EXPECT_EQ(testsupport::ReadAll(state + "/cliente.txt"), "123\n");
  EXPECT_EQ(testsupport::FileMode(state), 0700u);
  EXPECT_EQ(testsupport::FileMode(state + "/cliente.txt"), 0600u);

  // Both entries in devices are counted and listed, the marker file included, with each file's
  // content shown trimmed.
  dir.Write("state/devices/3", "  10.0.0.5:80\n");
  dir.Write("state/devices/3.tunnel_me", "1");
  status = withEtcConfig(dir, config, {"status"});
  EXPECT_EQ(status.out,
            "server:     gw.example:443\ncliente_id: 9\ndevices ativos: 2\n"
            "  3 → 10.0.0.5:80\n  3.tunnel_me → 1\n");  // cliente.txt is not consulted

  // The quoted "42" is a YAML string, so decoding it into the integer field fails and the command
  // exits 1 with a single ERRO line.
  auto bad = withEtcConfig(dir, "cliente_id: \"42\"\n", {"status"});
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_EQ(bad.err,
            "ERRO: load config: parse /etc/quillnet/quillnet.yaml: yaml: line 1: cannot "
            "unmarshal !!str `42` into int64\n");
}

TEST(Cli, MissingConfigFailsThroughMust) {
  if (!haveMountNamespaces()) GTEST_SKIP() << "no mount namespaces here";
  TempDir dir;
  // Both commands load the config first, so a missing file gives the same message and no standard
  // output.
  for (std::vector<std::string> args : {std::vector<std::string>{"status"}, {"set-cliente", "5"}}) {
    auto r = withEtcConfig(dir, "", args);
    EXPECT_EQ(r.exitCode, 1) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "ERRO: load config: ler /etc/quillnet/quillnet.yaml: open "
              "/etc/quillnet/quillnet.yaml: no such file or directory\n")
        << args[0];
  }
}

TEST(Cli, SetClienteFailuresThroughMust) {
  if (!haveMountNamespaces()) GTEST_SKIP() << "no mount namespaces here";
  TempDir dir;
  // A regular file used as the parent of state_dir makes mkdir fail with "not a directory".
  std::string blocker = dir.Write("file", "x");
  auto r = withEtcConfig(dir, "state_dir: " + blocker + "/state\n", {"set-cliente", "1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "ERRO: mkdir: mkdir " + blocker + ": not a directory\n");
  // With cliente.txt present as a directory the final rename fails, and only the message prefix is
  // checked.
  dir.Write("state2/cliente.txt/x", "");  // a directory where the file should go
  r = withEtcConfig(dir, "state_dir: " + (dir / "state2") + "\n", {"set-cliente", "1"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.rfind("ERRO: write: rename ", 0), 0u) << r.err;
}

}  // namespace
}  // namespace app
