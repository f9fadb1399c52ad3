/*
 * Tests client configuration loading. decodeYAML strictly maps YAML onto a Client record.
 * LoadClient reads a file, decodes it, fills defaults and applies QUILLNET_* environment
 * overrides. ApplyClienteOverride lets a cliente.txt file in the state directory replace the
 * client id. Each test runs with the listed environment variables cleared and writes its files in
 * a TempDir.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "quillnet/buildinfo.h"
#include "support/tmpdir.h"

namespace config {
namespace {

using testsupport::TempDir;

// Clears the QUILLNET_* variables for the test and restores nothing: tests set
// what they need.
class ConfigTest : public ::testing::Test {
 protected:
  // Only these five variables are cleared; any other variable set outside the test still reaches
  // the code under test.
  void SetUp() override {
    for (const char* v : {"QUILLNET_SERVER_HOST", "QUILLNET_CLIENTE_ID", "QUILLNET_ERP_BASE_URL",
                          "QUILLNET_ERP_TOKEN", "QUILLNET_LOG_LEVEL"}) {
      unsetenv(v);
    }
  }
  // Clearing again after each test keeps variables set by one test from reaching the next.
  void TearDown() override { SetUp(); }
  // Each test gets its own temporary directory for the files it writes.
  TempDir dir;
};

TEST_F(ConfigTest, MinimalFileGetsDefaults) {
  auto path = dir.Write("q.yaml",
                        "server_addr: gw.example:443\ncert_file: /c.pem\nkey_file: /k.pem\n"
                        "ca_file: /ca.pem\ncliente_id: 42\nunknown_key: [1, 2]\n");
  auto c = LoadClient(path);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->ServerAddr, "gw.example:443");
  EXPECT_EQ(c->ClienteID, 42);
  EXPECT_EQ(c->CertFile, "/c.pem");
  EXPECT_EQ(c->KeyFile, "/k.pem");
  EXPECT_EQ(c->CAFile, "/ca.pem");
  // StateDir, LogLevel and ERPBaseURL are absent from the file and get defaults from LoadClient,
  // while SelfTunnelPort and DebugHTTP stay zero.
  EXPECT_EQ(c->StateDir, "/var/lib/quillnet");
  EXPECT_EQ(c->LogLevel, "info");
  EXPECT_EQ(c->ERPBaseURL, buildinfo::kERPBaseURL);
  EXPECT_EQ(c->SelfTunnelPort, 0);
  EXPECT_FALSE(c->DebugHTTP);
}

TEST_F(ConfigTest, EmptyAndCommentOnlyFilesAreZeroRecords) {
  // decodeYAML alone fills no defaults. Empty text, a comment only, or a bare document marker all
  // give an empty record with StateDir "".
  for (std::string text : {"", "# nada\n", "---\n"}) {
    auto c = decodeYAML(text);
    ASSERT_TRUE(c) << text;
    EXPECT_EQ(c->ServerAddr, "");
    EXPECT_EQ(c->StateDir, "");
  }
}

// Quoted numbers and words are not taken as int64, and collections never fit scalar fields.
// Duplicate keys are rejected even for keys the record ignores, while a scalar number is taken as
// text and a null or empty value leaves the field at zero. Errors carry the YAML line number.
TEST_F(ConfigTest, DecodeKinds) {
  struct Case {
    std::string yaml;
    bool ok;
    std::string errPart;
  } cases[] = {
      {"cliente_id: \"42\"\n", false, "line 1: cannot unmarshal !!str `42` into int64"},
      {"cliente_id: '42'\n", false, "cannot unmarshal !!str `42` into int64"},
      {"cliente_id: abc\n", false, "cannot unmarshal !!str `abc` into int64"},
      {"cliente_id: 1.5\n", false, "into int64"},
      {"cliente_id: [1]\n", false, "cannot unmarshal !!seq into int64"},
      {"server_addr: [a, b]\n", false, "line 1: cannot unmarshal !!seq into string"},
      {"server_addr: {a: b}\n", false, "cannot unmarshal !!map into string"},
      {"cliente_id: 1\ncliente_id: 2\n", false,
       "line 2: mapping key \"cliente_id\" already defined at line 1"},
      {"x: 1\nx: 2\n", false, "already defined"},  // even keys we ignore
      {"debug_http: maybe\n", false, "cannot unmarshal !!str `maybe` into bool"},
      {"debug_http: \"yes\"\n", false, "into bool"},
      {"- a\n- b\n", false, "cannot unmarshal !!seq into config.Client"},
      {"server_addr: [\n", false, "yaml: line"},
      {"server_addr: 123\n", true, ""},  // a number is a fine text
      {"cliente_id: ~\nserver_addr:\n", true, ""},
  };
  for (const auto& c : cases) {
    auto r = decodeYAML(c.yaml);
    EXPECT_EQ(r.ok(), c.ok) << c.yaml;
    // The substring check runs only when failure was both expected and seen; a mismatch in outcome
    // is already reported by the line above.
    if (!c.ok && !r.ok()) {
      EXPECT_NE(r.error().Message().find(c.errPart), std::string::npos)
          << c.yaml << " -> " << r.error().Message();
    }
  }
}

TEST_F(ConfigTest, DebugHTTPWords) {
  // Lower-case, capitalised and upper-case spellings of each word are accepted as true; the loop
  // below checks the matching false words.
  for (std::string w : {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"}) {
    auto c = decodeYAML("debug_http: " + w + "\n");
    ASSERT_TRUE(c) << w;
    EXPECT_TRUE(c->DebugHTTP) << w;
  }
  for (std::string w :
       {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"}) {
    auto c = decodeYAML("debug_http: " + w + "\n");
    ASSERT_TRUE(c) << w;
    EXPECT_FALSE(c->DebugHTTP) << w;
  }
}

TEST_F(ConfigTest, LoadErrorsWrapWithPath) {
  std::string missing = dir / "missing.yaml";
  auto r = LoadClient(missing);
  ASSERT_FALSE(r);
  // A read failure is wrapped as "ler <path>" around an open error that itself names the path and
  // the errno text.
  EXPECT_EQ(r.error().Message(),
            "ler " + missing + ": open " + missing + ": no such file or directory");
  auto bad = dir.Write("bad.yaml", "cliente_id: \"42\"\n");
  r = LoadClient(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "parse " + bad + ": yaml: line 1: cannot unmarshal !!str `42` into int64");
  EXPECT_TRUE(r.error().Cause());
}

TEST_F(ConfigTest, EnvironmentOverrides) {
  auto path = dir.Write("q.yaml",
                        "server_addr: a:1\ncliente_id: 5\nlog_level: warn\n"
                        "erp_token: file\n");
  struct Case {
    std::map<std::string, std::string> env;
    std::string server;
    int64_t id;
    std::string level, token, erp;
  } cases[] = {
      {{}, "a:1", 5, "warn", "file", buildinfo::kERPBaseURL},
      {{{"QUILLNET_CLIENTE_ID", "abc"}}, "a:1", 5, "warn", "file", buildinfo::kERPBaseURL},
      {{{"QUILLNET_CLIENTE_ID", "42abc"}}, "a:1", 42, "warn", "file", buildinfo::kERPBaseURL},
      {{{"QUILLNET_CLIENTE_ID", "  -3"}}, "a:1", -3, "warn", "file", buildinfo::kERPBaseURL},
      {{{"QUILLNET_LOG_LEVEL", "debug"},
        {"QUILLNET_SERVER_HOST", "b:2"},
        {"QUILLNET_ERP_TOKEN", "env"},
        {"QUILLNET_ERP_BASE_URL", "https://erp.test"}},
       "b:2",
       5,
       "debug",
       "env",
       "https://erp.test"},
      {{{"QUILLNET_SERVER_HOST", ""}}, "a:1", 5, "warn", "file", buildinfo::kERPBaseURL},
  };
  // SetUp clears the variables between cases, so each case sees only its own env map.
  // QUILLNET_CLIENTE_ID is read as a leading integer: "abc" is ignored and keeps the file's 5,
  // "42abc" gives 42 and "  -3" gives -3. An empty QUILLNET_SERVER_HOST does not override the
  // file.
  for (const auto& c : cases) {
    SetUp();
    for (const auto& [k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
    auto r = LoadClient(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ServerAddr, c.server);
    EXPECT_EQ(r->ClienteID, c.id);
    EXPECT_EQ(r->LogLevel, c.level);
    EXPECT_EQ(r->ERPToken, c.token);
    EXPECT_EQ(r->ERPBaseURL, c.erp);
  }
  SetUp();
  auto empty = dir.Write("e.yaml", "log_level: \"\"\n");
  // An explicit empty log_level is treated like a missing one and falls back to "info".
  EXPECT_EQ(LoadClient(empty)->LogLevel, "info");
}

// cliente.txt is trimmed and read as a leading integer. Missing, empty, whitespace-only or
// non-numeric content leaves the configured 5 unchanged, and "-9xyz" yields -9.
TEST_F(ConfigTest, ClienteTxtOverride) {
  struct Case {
    std::optional<std::string> file;
    int64_t want;
  } cases[] = {
      {std::nullopt, 5}, {"\n\n  77  \n\n", 77}, {"", 5},       {"  \n", 5},
      {"abc", 5},        {"123\n", 123},         {"-9xyz", -9},
  };
  for (const auto& c : cases) {
    // A new state directory per case keeps one case's cliente.txt from being seen by the next;
    // nullopt means no file is written.
    TempDir state;
    if (c.file) state.Write("cliente.txt", *c.file);
    Client cfg;
    cfg.StateDir = state.path();
    cfg.ClienteID = 5;
    ApplyClienteOverride(cfg);
    EXPECT_EQ(cfg.ClienteID, c.want) << (c.file ? *c.file : "<none>");
  }
}

}  // namespace
}  // namespace config
