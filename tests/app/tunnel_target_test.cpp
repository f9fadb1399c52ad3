#include "app/tunnel_target.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(NormalizeTarget, Accepted) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"3000", "127.0.0.1:3000"},
      {":3000", "127.0.0.1:3000"},
      {"+80", "127.0.0.1:+80"},  // sign allowed, no range check
      {"99999", "127.0.0.1:99999"},
      {"localhost:3000", "localhost:3000"},
      {"192.168.1.100:80", "192.168.1.100:80"},
      {"myhost:", "myhost:"},
      {"[::1]:8080", "[::1]:8080"},
      {"https://app.local", "app.local:443"},
      {"http://app.local", "app.local:80"},
      {"HTTP://App.local", "App.local:80"},
      {"https://app.local:8443", "app.local:8443"},
      {"https://[::1]", "[::1]:443"},
      {"http://[fe80::1]:8080/x", "[fe80::1]:8080"},
      {"ftp://files.local:2121", "files.local:2121"},
      {"https://user:pw@app.local/a/b?q=1#frag", "app.local:443"},
      {"https://app.local:/x", "app.local:443"},
  };
  for (const auto& c : cases) {
    auto r = normalizeTarget(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

TEST(NormalizeTarget, Rejected) {
  const std::string form =
      " precisa ser <porta>, :<porta>, <host>:<porta> ou http(s)://<host>[:porta]";
  struct Case {
    std::string in, err;
  } cases[] = {
      {":abc", "porta inválida em \":abc\""},
      {":", "porta inválida em \":\""},
      {"myhost", "target \"myhost\"" + form},
      {"", "target \"\"" + form},
      {"a:b:c", "target \"a:b:c\"" + form},
      {"[::1]", "target \"[::1]\"" + form},
      {"ftp://files.local",
       "scheme \"ftp\" não suportado (use http:// ou https://, ou passe "
       "host:porta direto)"},
      {"https://", "URL sem host: \"https://\""},
  };
  for (const auto& c : cases) {
    auto r = normalizeTarget(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  // The parser's own detail follows this prefix, so only the prefix is compared.
  auto bad = normalizeTarget("://nohost");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().rfind("URL inválida \"://nohost\": ", 0), 0u)
      << bad.error().Message();
  // A space in the host makes the URL fail to parse.
  EXPECT_FALSE(normalizeTarget("http://a b"));
}

}  // namespace
}  // namespace app
