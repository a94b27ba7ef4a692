#pragma once
// A real mail server for the tests: test/support/mailpeer.py on Debian's
// aiosmtpd, started on a free loopback port with a throw-away mail directory
// and stopped when the object goes. It records every mail it takes as N.eml
// (the data as received, dot-stuffing undone) and N.json (sender, recipients,
// AUTH mechanism), and each mail as a mail reader decodes it. It refuses a
// line of the data over 998 octets, as RFC 5321 allows. OSTRANE_SOURCE_DIR
// locates the script.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "TestSupport.hpp"

extern char **environ;

namespace ostrane::test {

class MailPeer {
 public:
  struct Settings {
    // "smtp", or a server that misbehaves: "drop", "silent", "babble",
    // "longline" (see the script).
    std::string mode = "smtp";
    // PEM certificate and key: STARTTLS offered and required, or TLS from
    // the first byte with implicitTLS.
    std::string certificate, key;
    bool implicitTLS = false;
    // The one account; AUTH required when set.
    std::string user, password;
    std::string mechanisms = "PLAIN,LOGIN";
    std::vector<std::string> refuse;  // recipients answered 550
    std::vector<std::string> defer;   // recipients answered 451
    std::string dropAt;               // "EHLO", "HELO", "MAIL" or "DATA": closed there
    std::string dataReply;            // the answer to each end of data; the mail is not kept
    int stallAfter = -1;  // when 0 or above: that many mails are taken, the next held unanswered
    int dataDelay = 0;    // milliseconds each end of data waits for its answer
    bool noEhlo = false;  // EHLO refused: a server that knows only HELO
    // The first reply line that begins with this goes out only that far; the
    // rest follows once the client says more: a reply cut off by a stall.
    std::string cut;
    // Where it listens; port 0 is a free one.
    std::string address = "127.0.0.1";
    int port = 0;
  };

  // A mail as the server recorded it.
  struct Mail {
    std::string data;
    std::string envelope;  // the JSON record
    // The Subject unfolded and decoded, and the content of each part (the
    // mail's own without parts) with its transfer encoding undone.
    std::string subject;
    // The display name of From, decoded as the Subject.
    std::string sender;
    std::vector<std::string> parts;
  };

  explicit MailPeer(const Settings &settings) {
    if (!dir_.made()) return;
    std::vector<std::string> args = {
        "/usr/bin/python3", std::string(OSTRANE_SOURCE_DIR) + "/test/support/mailpeer.py",
        "--mode",           settings.mode,
        "--maildir",        dir_.path(),
        "--mechanisms",     settings.mechanisms};
    if (!settings.certificate.empty())
      args.insert(args.end(), {"--cert", settings.certificate, "--key", settings.key});
    if (settings.implicitTLS) args.push_back("--implicit-tls");
    if (!settings.user.empty())
      args.insert(args.end(), {"--user", settings.user, "--password", settings.password});
    for (const std::string &a : settings.refuse) args.insert(args.end(), {"--refuse", a});
    for (const std::string &a : settings.defer) args.insert(args.end(), {"--defer", a});
    if (!settings.dropAt.empty()) args.insert(args.end(), {"--drop-at", settings.dropAt});
    if (!settings.dataReply.empty()) args.insert(args.end(), {"--data-reply", settings.dataReply});
    if (settings.stallAfter >= 0)
      args.insert(args.end(), {"--stall-after", std::to_string(settings.stallAfter)});
    if (settings.dataDelay > 0)
      args.insert(args.end(), {"--data-delay", std::to_string(settings.dataDelay)});
    if (settings.noEhlo) args.push_back("--no-ehlo");
    if (!settings.cut.empty()) args.insert(args.end(), {"--cut", settings.cut});
    args.insert(args.end(),
                {"--address", settings.address, "--port", std::to_string(settings.port)});
    start(args);
  }
  ~MailPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  MailPeer(const MailPeer &) = delete;
  MailPeer &operator=(const MailPeer &) = delete;

  // The port it listens on; 0 when it did not start (log() says why).
  int port() const { return port_; }
  // Whether it holds a mail unanswered (Settings::stallAfter).
  bool stalled() const { return access(dir_.path("stalled").c_str(), F_OK) == 0; }
  // Whether it began to wait before an answer to an end of data (Settings::dataDelay).
  bool delaying() const { return access(dir_.path("delaying").c_str(), F_OK) == 0; }
  // What the server wrote on standard error.
  std::string log() const { return yurn::test::fileContents(dir_.path("peer.log")); }

  // The mails taken so far, in the order taken.
  std::vector<Mail> mails() const {
    std::vector<Mail> all;
    for (int n = 1;; n++) {
      std::string base = dir_.path(std::to_string(n));
      if (access((base + ".json").c_str(), F_OK) != 0) return all;
      Mail mail;
      mail.data = yurn::test::fileContents(base + ".eml");
      mail.envelope = yurn::test::fileContents(base + ".json");
      mail.subject = yurn::test::fileContents(base + ".subject");
      mail.sender = yurn::test::fileContents(base + ".sender");
      for (int part = 1; access((base + ".part" + std::to_string(part)).c_str(), F_OK) == 0; part++)
        mail.parts.push_back(yurn::test::fileContents(base + ".part" + std::to_string(part)));
      all.push_back(std::move(mail));
    }
  }

 private:
  void start(const std::vector<std::string> &args) {
    int pipe[2];
    if (pipe2(pipe, O_CLOEXEC) != 0) return;
    std::vector<char *> argv;
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, dir_.path("peer.log").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    out_ = pipe[0];
    if (pid_ <= 0) return;
    // The script says "port N" once it listens.
    std::string said;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      struct pollfd p = {out_, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char buffer[64];
      ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      said.append(buffer, static_cast<size_t>(n));
    }
    if (said.rfind("port ", 0) == 0) port_ = std::atoi(said.c_str() + 5);
  }

  yurn::test::ScratchDir dir_;
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
};

}  // namespace ostrane::test
