#pragma once
// Helpers the dunnel tests share: a temporary directory for database files
// and a started pool on an SQLite file in it.

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "ConnectionPool.hpp"
#include "net/URL.hpp"

namespace dunnel::test {

// A new directory under the system's temporary directory, removed with all
// it holds when the object goes.
class TemporaryDirectory {
 public:
  TemporaryDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "dunnel-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TemporaryDirectory() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryDirectory(const TemporaryDirectory &) = delete;
  TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;

  const std::string &path() const { return path_; }
  // The URL of the SQLite file name in the directory.
  std::string sqliteURL(const char *name) const { return "sqlite://" + path_ + "/" + name; }

 private:
  std::string path_;
};

// A pool for url with the given sizes, started.
inline std::unique_ptr<ConnectionPool> startedPool(const std::string &url, int initial, int max) {
  auto pool = std::make_unique<ConnectionPool>(yurn::URL::parse(url.c_str()));
  pool->setInitialConnections(initial);
  pool->setMaxConnections(max);
  pool->start();
  return pool;
}

}  // namespace dunnel::test
