#include <gtest/gtest.h>

#include "Agent/EasyAgentEndpointAccessControl.h"

using namespace velmora;

TEST(EasyAgentEndpointAccessControl, TokensAreUrlSafeAndSized) {
  const std::pair<std::size_t, std::size_t> sizes[] = {{0, 22}, {8, 22}, {16, 22}, {17, 23}, {32, 43}};
  for (auto [bytes, characters] : sizes) {
    const std::string token = EasyAgentEndpointAccessControl::makeAccessToken(bytes);
    EXPECT_EQ(token.size(), characters) << bytes;
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
  EXPECT_NE(EasyAgentEndpointAccessControl::makeAccessToken(32), EasyAgentEndpointAccessControl::makeAccessToken(32));
}

TEST(EasyAgentEndpointAccessControl, Authorization) {
  const std::string token = "AbCdEfGhIjKlMnOpQrStUv";
  struct Case {
    std::optional<std::string> header;
    bool authorized;
  };
  const Case cases[] = {
      {"Bearer " + token, true},
      {"bearer " + token, true},
      {"BEARER  \t" + token, true},
      {"Bearer " + token + " extra", false},
      {"Bearer", false},
      {token, false},
      {"Bearer abcdefghijklmnopqrstuv", false},  // letter case differs
      {"Bearer " + token.substr(0, 21), false},   // a prefix
      {"Basic " + token, false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> headers{{"host", "127.0.0.1"}};
    if (c.header) headers["authorization"] = *c.header;
    EXPECT_EQ(EasyAgentEndpointAccessControl::isAuthorized(headers, token), c.authorized) << c.header.value_or("none");
  }
  EXPECT_FALSE(EasyAgentEndpointAccessControl::isAuthorized({}, token));
  EXPECT_FALSE(EasyAgentEndpointAccessControl::isAuthorized({{"authorization", "Bearer "}}, ""));
  EXPECT_TRUE(EasyAgentEndpointAccessControl::constantTimeEquals("", ""));
}
