// SPDX-License-Identifier: Apache-2.0
// Writing to a name where something other than a regular file stands: a
// FIFO, a device, a link, a folder. A name the user gave is written into
// (FIFO, character device), followed (the user's own links) or refused; one
// the program made up takes nothing but a regular file. Nothing but a
// regular file is ever renamed over. All of it in a scratch folder: device
// nodes are made there (as root only), never the machine's own /dev used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "files/PrivateFile.h"
#include "tests/Emulator.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Target = PrivateFile::Target;

const bool kRoot = ::geteuid() == 0;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t typeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// Everything in dir but the names given: leftovers of a temporary file.
std::vector<std::string> others(const std::string& dir,
                                const std::vector<std::string>& known) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    bool listed = false;
    for (const std::string& k : known) listed = listed || k == name;
    if (!listed) found.push_back(name);
  }
  return found;
}

// Reads what is waiting in a FIFO opened without blocking.
std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, n);
  return out;
}

class SpecialFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kv-special-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
};

// One name, what stands there, who chose the name, and the outcome.
TEST_F(SpecialFileTest, OnlyARegularFileIsReplaced) {
  struct Case {
    const char* what;
    Target target;
    bool rootOnly;
    std::function<bool(const std::string& at)> make;  // makes dir/"out"
    const char* refusal;   // part of the error, or nullptr: written
    mode_t typeAfter;      // what stands at out afterwards
    const char* fifoGets;  // bytes the FIFO at dir/"fifo" must deliver
    const char* fileGets;  // the content of dir/"file" afterwards
  };
  const char* kOld = "earlier";
  auto fifo = [](const std::string& at) {
    return ::mkfifo(at.c_str(), 0600) == 0;
  };
  auto nullDevice = [](const std::string& at) {
    return ::mknod(at.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  };
  auto linkTo = [this](const char* name) {
    return [this, name](const std::string& at) {
      return ::symlink((dir + "/" + name).c_str(), at.c_str()) == 0;
    };
  };
  auto foreignLink = [this](const std::string& at) {
    return ::symlink((dir + "/file").c_str(), at.c_str()) == 0 &&
           ::lchown(at.c_str(), 65534, 65534) == 0;
  };
  const Case cases[] = {
      {"nothing there", Target::Own, false,
       [](const std::string&) { return true; }, nullptr, S_IFREG, "", kOld},
      {"a regular file", Target::Own, false,
       [](const std::string& at) { return bool(std::ofstream(at) << "old"); },
       nullptr, S_IFREG, "", kOld},
      {"a FIFO, named", Target::Named, false, fifo, nullptr, S_IFIFO, "bytes",
       kOld},
      {"a FIFO, own name", Target::Own, false, fifo, "a FIFO stands there",
       S_IFIFO, "", kOld},
      {"a character device, named", Target::Named, true, nullDevice, nullptr,
       S_IFCHR, "", kOld},
      {"a character device, own name", Target::Own, true, nullDevice,
       "a character device stands there", S_IFCHR, "", kOld},
      {"a block device", Target::Named, true,
       [](const std::string& at) {
         return ::mknod(at.c_str(), S_IFBLK | 0600, ::makedev(7, 250)) == 0;
       },
       "a block device: refused", S_IFBLK, "", kOld},
      {"a folder", Target::Named, false,
       [](const std::string& at) { return ::mkdir(at.c_str(), 0700) == 0; },
       "a folder: refused", S_IFDIR, "", kOld},
      {"the user's link to a file", Target::Named, false, linkTo("file"),
       nullptr, S_IFLNK, "", "bytes"},
      {"a link to a file, own name", Target::Own, false, linkTo("file"),
       "a link stands there", S_IFLNK, "", kOld},
      {"the user's link to a FIFO", Target::Named, false, linkTo("fifo"),
       nullptr, S_IFLNK, "bytes", kOld},
      {"a link to nothing", Target::Named, false, linkTo("none"),
       "a link to nothing", S_IFLNK, "", kOld},
      {"another user's link", Target::Named, true, foreignLink,
       "belongs to another user", S_IFLNK, "", kOld},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.rootOnly && !kRoot) {
      std::printf("[  SKIPPED ] %s: needs root to make\n", c.what);
      continue;
    }
    fs::remove_all(dir);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const std::string out = dir + "/out", fifoPath = dir + "/fifo";
    std::ofstream(dir + "/file") << kOld;
    ASSERT_EQ(::mkfifo(fifoPath.c_str(), 0600), 0);
    if (!c.make(out)) {
      // A container may deny device nodes even to root.
      ASSERT_TRUE(c.rootOnly) << std::strerror(errno);
      std::printf("[  SKIPPED ] %s: cannot be made here\n", c.what);
      continue;
    }
    // A reader on each FIFO first, so that opening it to write never blocks.
    const int fifoRead = ::open(fifoPath.c_str(), O_RDONLY | O_NONBLOCK);
    const int outRead = typeOf(out) == S_IFIFO
                            ? ::open(out.c_str(), O_RDONLY | O_NONBLOCK)
                            : -1;

    PrivateFile file(out, c.target);
    std::string error;
    bool ok = file.open(error);
    if (ok) {
      EXPECT_TRUE(file.write("bytes", 5));
      ok = file.commit(error);
    }
    if (c.refusal) {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find("cannot write " + out + ": "), std::string::npos)
          << error;
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    } else {
      EXPECT_TRUE(ok) << error;
    }
    EXPECT_EQ(typeOf(out), c.typeAfter);
    if (c.typeAfter == S_IFREG) {
      EXPECT_EQ(slurp(out), "bytes");
    }
    EXPECT_EQ(drain(outRead >= 0 ? outRead : fifoRead), c.fifoGets);
    if (outRead >= 0) {
      EXPECT_EQ(drain(fifoRead), "");
    }
    EXPECT_EQ(slurp(dir + "/file"), c.fileGets);
    EXPECT_EQ(typeOf(fifoPath), mode_t(S_IFIFO));
    EXPECT_EQ(others(dir, {"out", "fifo", "file"}), std::vector<std::string>{})
        << "a temporary file is left";
    if (outRead >= 0) ::close(outRead);
    ::close(fifoRead);
  }
}

// What takes a free name while the file is being written (a link that
// would send it elsewhere, a FIFO) is not renamed over: the commit is
// refused, and it stays as it is.
TEST_F(SpecialFileTest, WhatTakesTheNameWhileItIsWrittenStays) {
  const std::string out = dir + "/out", file = dir + "/file";
  struct Case {
    const char* what;
    std::function<bool()> make;
    mode_t type;
  };
  const Case cases[] = {
      {"a link", [&] { return ::symlink(file.c_str(), out.c_str()) == 0; },
       S_IFLNK},
      {"a FIFO", [&] { return ::mkfifo(out.c_str(), 0600) == 0; }, S_IFIFO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    std::ofstream(file) << "earlier";
    PrivateFile written(out);
    std::string error;
    ASSERT_TRUE(written.open(error)) << error;
    EXPECT_TRUE(written.write("bytes", 5));
    ASSERT_TRUE(c.make());
    EXPECT_FALSE(written.commit(error));
    EXPECT_NE(error.find("took its place while it was written"),
              std::string::npos)
        << error;
    EXPECT_EQ(typeOf(out), c.type);
    EXPECT_EQ(slurp(file), "earlier");
    EXPECT_EQ(others(dir, {"out", "file"}), std::vector<std::string>{})
        << "a temporary file is left";
  }
}

// Output and status of a program, standard error apart.
struct Ran {
  int status = -1;
  std::string out, err;
};

Ran run(const std::vector<std::string>& args, const std::string& errFile) {
  // Bounded: `timeout` ends a program blocked on a FIFO nobody reads.
  std::vector<std::string> all = {"/usr/bin/timeout", "-k", "10", "60"};
  all.insert(all.end(), args.begin(), args.end());
  runThroughEmulator(all, 4);  // a build for another processor
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  Ran ran;
  int fds[2];
  if (::pipe(fds) != 0) return ran;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned == 0) {
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      ran.out.append(buf, size_t(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  }
  ::close(fds[0]);
  ran.err = slurp(errFile);
  return ran;
}

bool isPng(const std::string& bytes) {
  return bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0;
}

// synth-print as a user runs it: "-", a FIFO, a link of theirs, /dev/null's
// double, and a folder it must refuse with a clear message.
TEST_F(SpecialFileTest, SynthPrintWritesIntoWhatTheUserNamed) {
  const std::vector<std::string> base = {KV_SYNTH_PRINT, "--seed", "7",
                                         "--width",      "16",     "--height",
                                         "12",           "--out"};
  const std::string err = dir + "/err";
  auto synth = [&](const std::string& out) {
    std::vector<std::string> args = base;
    args.push_back(out);
    return run(args, err);
  };

  Ran ran = synth("-");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(isPng(ran.out));

  const std::string fifo = dir + "/fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ran = synth(fifo);
  EXPECT_EQ(ran.status, 0) << ran.err;
  const std::string got = drain(reader);
  EXPECT_TRUE(isPng(got)) << got.size() << " bytes; " << ran.err;
  ::close(reader);
  EXPECT_EQ(typeOf(fifo), mode_t(S_IFIFO));

  const std::string file = dir + "/real.png", link = dir + "/link.png";
  std::ofstream(file) << "old";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  ran = synth(link);
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(typeOf(link), mode_t(S_IFLNK));
  EXPECT_TRUE(isPng(slurp(file)));

  if (kRoot) {
    const std::string null = dir + "/null";
    ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    ran = synth(null);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(typeOf(null), mode_t(S_IFCHR));
  }

  const std::string folder = dir + "/folder.png";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ran = synth(folder);
  EXPECT_EQ(ran.status, 1);
  EXPECT_EQ(ran.err,
            "synth-print: cannot write " + folder + ": a folder: refused\n");
  EXPECT_EQ(typeOf(folder), mode_t(S_IFDIR));
}

}  // namespace
