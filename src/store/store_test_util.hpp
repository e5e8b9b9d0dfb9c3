#pragma once
// Small fixtures shared by the store's tests.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "model/state.hpp"
#include "store/store.hpp"

namespace vask::store::testutil {

// A fresh directory under the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vask-store-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Sets (or with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

inline std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

inline unsigned modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The state file and its journal as a crash would leave them, copied beside
// the live ones so they open without the live store's lock.
inline std::string crashCopy(const TempDir& dir, const std::string& path, const std::string& name) {
  const std::string copy = dir / name;
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
  if (exists(path + ".journal")) {
    std::filesystem::copy_file(path + ".journal", copy + ".journal", std::filesystem::copy_options::overwrite_existing);
  }
  return copy;
}

inline model::User user(const std::string& id, const std::string& handle) {
  model::User u;
  u.id = id;
  u.handle = handle;
  u.displayName = "User " + handle;
  u.createdAt = base::Time::fromCivil(2026, 3, 1, 9, 30);
  u.updatedAt = u.createdAt;
  return u;
}

inline std::unique_ptr<Store> openOk(const std::string& dataPath, const cryptox::Cipher* ring = nullptr) {
  auto s = Open(dataPath, ring);
  EXPECT_TRUE(s.ok()) << "Open(" << dataPath << "): expected success, got: " << s.error().message();
  if (!s.ok()) return nullptr;
  return std::move(s.value());
}

// Adds a user in its own Update and expects success.
inline void addUser(Store& s, const std::string& id, const std::string& handle) {
  auto err = s.Update([&](model::State& st) {
    st.users[id] = user(id, handle);
    return base::Error();
  });
  EXPECT_FALSE(err) << "adding " << id << ": " << err.message();
}

// Who waits for the store's lock, for tests that order readers and writers.
struct LockPeer {
  static int queuedReaders(const Store& s) { return s.mu_.queuedReaders(); }
  static int queuedWriters(const Store& s) { return s.mu_.queuedWriters(); }
};

// Polls until pred holds; false after ten seconds.
inline bool waitUntil(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The document as the store would write it.
inline std::string encoded(Store& s) {
  std::string out;
  (void)s.View([&](const model::State& st) {
    out = model::EncodeState(st);
    return base::Error();
  });
  return out;
}

inline std::set<std::string> userIds(Store& s) {
  std::set<std::string> ids;
  (void)s.View([&](const model::State& st) {
    for (const auto& [id, u] : st.users) ids.insert(id);
    return base::Error();
  });
  return ids;
}

}  // namespace vask::store::testutil
