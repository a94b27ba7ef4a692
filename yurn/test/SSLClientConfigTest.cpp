/*
 * Checks how a client TLS configuration record starts out and how its setters change it. Each test
 * builds its own record, so no state passes between them. Refused arguments are checked through
 * the text of the error that the setter raises.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TestSupport.hpp"
#include "ssl/SSL.hpp"
#include "ssl/SSLClientConfig.hpp"

using namespace yurn;
using ::testing::HasSubstr;
using yurn::test::messageOf;

TEST(SSLClientConfig, NewRecordHasTheDefaults) {
  SSLClientConfig config;
  EXPECT_FALSE(config.allowSelfSigned());
  EXPECT_TRUE(config.hostnameVerification());
  EXPECT_EQ(config.minTLSVersion(), 0x0303);
  EXPECT_EQ(config.maxTLSVersion(), 0);
  EXPECT_EQ(config.handshakeTimeout(), 3000);
  EXPECT_STREQ(config.cipherSuites(), SSL::kDefaultCiphers);
  // The comparison above follows any edit of the constant; the fixed length makes such an edit
  // show up here.
  EXPECT_EQ(strlen(config.cipherSuites()), 343u);
  EXPECT_EQ(config.clientCertificatePath(), nullptr);
  EXPECT_EQ(config.clientCertificateKeyPath(), nullptr);
  EXPECT_EQ(config.caCertificatePath(), nullptr);
}

TEST(SSLClientConfig, ProtocolsSetBothVersionsOrNeither) {
  SSLClientConfig config;
  config.setProtocols("1.3");
  EXPECT_EQ(config.minTLSVersion(), 0x0304);
  EXPECT_EQ(config.maxTLSVersion(), 0x0304);
  // A range open at the top: the minimum becomes 0x0303 (TLS 1.2) and the maximum goes back from
  // 0x0304 to 0, the value for no set limit.
  config.setProtocols("1.2:");
  EXPECT_EQ(config.minTLSVersion(), 0x0303);
  EXPECT_EQ(config.maxTLSVersion(), 0);
  EXPECT_EQ(messageOf([&] { config.setProtocols("1.3:1.2"); }), "TLS min > TLS max");
  EXPECT_EQ(messageOf([&] { config.setProtocols(nullptr); }), "versions");
  // Both refused calls left the values of "1.2:" in place, so a bad range is never half applied.
  EXPECT_EQ(config.minTLSVersion(), 0x0303);
  EXPECT_EQ(config.maxTLSVersion(), 0);
}

TEST(SSLClientConfig, CipherListIsStoredTrimmed) {
  SSLClientConfig config;
  config.setCipherSuites(" \tHIGH:!aNULL \n");
  EXPECT_STREQ(config.cipherSuites(), "HIGH:!aNULL");
  // The same text again keeps the stored one.
  const char *stored = config.cipherSuites();
  config.setCipherSuites("HIGH:!aNULL ");
  // Compares the pointers, not the text: the trailing space is trimmed before the setter looks for
  // a change.
  EXPECT_EQ(config.cipherSuites(), stored);
  EXPECT_THAT(messageOf([&] { config.setCipherSuites(nullptr); }), HasSubstr("cipher suites"));
}

TEST(SSLClientConfig, PathsAreSetAndCleared) {
  SSLClientConfig config;
  config.setClientCertificate("/etc/client.pem", "/etc/client.key");
  EXPECT_STREQ(config.clientCertificatePath(), "/etc/client.pem");
  EXPECT_STREQ(config.clientCertificateKeyPath(), "/etc/client.key");
  EXPECT_THAT(messageOf([&] { config.setClientCertificate(nullptr, "k"); }),
              HasSubstr("certificate path"));
  EXPECT_THAT(messageOf([&] { config.setClientCertificate("c", nullptr); }), HasSubstr("key path"));
  config.setCACertificatePath("/etc/ca");
  EXPECT_STREQ(config.caCertificatePath(), "/etc/ca");
  // Unlike the certificate and key, which must both be given, a null CA path is accepted and
  // clears the setting.
  config.setCACertificatePath(nullptr);
  EXPECT_EQ(config.caCertificatePath(), nullptr);
}
