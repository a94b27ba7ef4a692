#pragma once
// One virtual server: its name and aliases (lower case), the directory of its
// applications (appBase), its contexts by context path with one default
// context, its application and access logs, its TLS certificate and key with
// the server TLS context made from them at start, its settings for
// outgoing TLS connections, and named parameters for the applications.
//
// Hosts and their contexts are made and configured on the main thread before
// any connector listens and are only read afterwards, so the tables take no
// lock. The outgoing TLS settings, made on first use by any worker, are the
// one exception and are guarded by sslClientMutex_.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/Arena.hpp"
#include "util/List.hpp"
#include "util/Table.hpp"

namespace yurn {

class Context;
class Logger;
class SSLClientConfig;
class SSLHandle;

class Host {
 public:
  // The URI part that context mapping looks at; longer URIs are cut there.
  static constexpr int kMaxURI = 4096;

  Host();
  // Frees the contexts (stop them first), the logs, the TLS context and the
  // outgoing TLS settings.
  ~Host();
  Host(const Host &) = delete;
  Host &operator=(const Host &) = delete;

  // Stores a lower-case copy. Raises AssertException "Host name is missing".
  void setName(const char *name);
  const char *getName() const noexcept { return name_; }
  // Raises AssertException "Application base is missing" and "Host appbase '%s' is not a
  // directory".
  void setAppBase(const char *appBase);
  const char *getAppBase() const noexcept { return appBase_; }
  // A lower-case copy; NULL unsets it.
  void setAddress(const char *address);
  const char *getAddress() const noexcept { return address_; }
  // Appends a lower-case copy. Raises AssertException "Host alias is
  // missing".
  void addAlias(const char *alias);
  const List<const char *> &getAliases() const noexcept { return aliases_; }
  // Path of the certificate chain file. Raises AssertException "Certificate
  // path is missing".
  void setCertificate(const char *certificate);
  const char *getCertificate() const noexcept { return certificate_; }
  // Path of the private key file; without it the key is read from the
  // certificate file. Raises AssertException "Certificate key path is
  // missing".
  void setCertificateKey(const char *certificateKey);
  const char *getCertificateKey() const noexcept { return certificateKey_; }
  // The server TLS context made at start; NULL without a certificate or
  // while stopped.
  SSLHandle *getSSL() const noexcept { return ssl_.get(); }

  // The application log, made unbuffered; replaces (and frees) one set
  // before.
  void setLogger(std::unique_ptr<Logger> logger);
  Logger *getLogger() const noexcept { return logger_.get(); }
  // The access log, with time stamps switched off; replaces one set before.
  void setAccessLogger(std::unique_ptr<Logger> logger);
  Logger *getAccessLogger() const noexcept { return accessLogger_.get(); }
  // The outgoing TLS settings; replaces (and frees) those set before.
  void setSSLClientConfig(std::unique_ptr<SSLClientConfig> config);
  // The outgoing TLS settings, made with the defaults on first use and kept.
  SSLClientConfig *getSSLClientConfig();

  // A named text of the control file for the applications (<Parameter>),
  // replacing one of that name. Raises AssertException "Parameter name is
  // missing" for an empty name.
  void setParameter(std::string_view name, std::string_view value);
  // The value of parameter name, or none.
  std::optional<std::string> getParameter(std::string_view name) const;

  // Takes the context and registers it under its context path, replacing
  // the one registered there (which stays alive with the host and, if it was
  // the default context, gives that place to the new one); makes this host
  // its parent. Returns the context. Raises AssertException "The context
  // object is missing".
  Context *addContext(std::unique_ptr<Context> context);
  // Takes the context, registers it as addContext does and makes it the
  // default context. Raises AssertException "The context object is missing".
  Context *setDefaultContext(std::unique_ptr<Context> context);
  // Makes a context this host already holds the default one and registers it
  // again under its path. Raises AssertException "The context object is
  // missing" and "The context is not one of this host".
  void setDefaultContext(Context *context);
  // NULL when none is set.
  Context *getDefaultContext() const noexcept { return defaultContext_; }
  // The context registered under exactly path, or NULL. Raises
  // AssertException "Context path is missing".
  Context *getContext(const char *path) const;
  // The registered contexts.
  int contextCount() const noexcept { return contexts_.length(); }

  // The context whose path is the longest whole-segment prefix of uri (at
  // most kMaxURI characters are looked at), else the default context; NULL
  // without a default context. Allocates nothing.
  Context *map(const char *uri) const;

  // Makes the TLS context when a certificate is set, then starts every
  // context. Raises the TLS layer's and the contexts' exceptions.
  void start();
  // Stops every context and releases the TLS context.
  void stop();
  // Reads each context's deployment descriptor as start() does, raising
  // what it raises there, and starts nothing: for the syntax check.
  void readDescriptors();
  // Loads the certificate and its key as start() does, raising what it
  // raises there, and keeps nothing: for the syntax check.
  void checkCertificate() const;

 private:
  void registerContext(Context *context);
  bool owns(const Context *context) const;

  Arena arena_;  // texts, alias list and contexts table
  const char *name_ = nullptr;
  const char *address_ = nullptr;
  const char *appBase_ = nullptr;
  const char *certificate_ = nullptr;
  const char *certificateKey_ = nullptr;
  List<const char *> aliases_;
  Table<const char *, Context *> contexts_;
  std::vector<std::unique_ptr<Context>> ownedContexts_;
  Context *defaultContext_ = nullptr;
  std::unique_ptr<SSLHandle> ssl_;
  std::unique_ptr<Logger> logger_;
  std::unique_ptr<Logger> accessLogger_;
  std::map<std::string, std::string, std::less<>> parameters_;
  std::mutex sslClientMutex_;
  std::unique_ptr<SSLClientConfig> sslClientConfig_;   // guarded by sslClientMutex_
  std::atomic<SSLClientConfig *> sslClient_{nullptr};  // its pointer, read without the lock
};

}  // namespace yurn
