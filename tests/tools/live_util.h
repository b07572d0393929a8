// What the live tests share: a program run beside the test with its output
// read as it comes, the segments a recorder announced, the wall clock.
#pragma once

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "zrrecord_test_util.h"

namespace zrtest {

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A program running beside the test, its standard output read line by line
// as it comes and its standard error kept in a file.
class Child {
public:
  // env: NAME=VALUE entries set for it after TZ=UTC ("NAME=" removes NAME).
  explicit Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    int fds[2];
    if (pipe(fds) != 0) return;
    char errName[] = "/tmp/zrrecord-live-err-XXXXXX";
    int errFd = mkstemp(errName);
    m_errName = errName;
    m_pid = fork();
    if (m_pid == 0) {
      dup2(fds[1], 1);
      dup2(errFd, 2);
      close(fds[0]);
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0) dup2(devnull, 0);
      setenv("TZ", "UTC", 1);
      for (const std::string& e : env) {
        size_t eq = e.find('=');
        std::string name = e.substr(0, eq), value = e.substr(eq + 1);
        if (value.empty())
          unsetenv(name.c_str());
        else
          setenv(name.c_str(), value.c_str(), 1);
      }
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    close(errFd);
    m_out = fds[0];
  }
  ~Child() {
    if (m_pid > 0 && !m_reaped) {
      kill(m_pid, SIGKILL);
      Wait();
    }
    if (m_out >= 0) close(m_out);
    if (!m_errName.empty()) unlink(m_errName.c_str());
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of its output; false at its end, or when none came within
  // limitS seconds (a bound against a hang, not a timing the test relies on).
  bool NextLine(std::string& line, int limitS = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limitS);
    for (;;) {
      size_t nl = m_buf.find('\n');
      if (nl != std::string::npos) {
        line = m_buf.substr(0, nl);
        m_buf.erase(0, nl + 1);
        m_lines.push_back(line);
        return true;
      }
      int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                     end - std::chrono::steady_clock::now())
                     .count();
      if (left <= 0 || m_out < 0) return false;
      pollfd p{m_out, POLLIN, 0};
      if (poll(&p, 1, left) <= 0) continue;
      char buf[4096];
      ssize_t n = read(m_out, buf, sizeof buf);
      if (n <= 0) {
        m_eof = true;
        return false;
      }
      m_buf.append(buf, (size_t)n);
    }
  }

  // Reads lines until one starts with prefix; false when none did.
  bool WaitForLine(const std::string& prefix, int limitS = 60) {
    std::string line;
    while (NextLine(line, limitS))
      if (line.compare(0, prefix.size(), prefix) == 0) return true;
    return false;
  }

  // Waits until its standard error holds text; false when it ended first.
  bool WaitForError(const std::string& text, int limitS = 60) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(limitS);
    for (;;) {
      if (err().find(text) != std::string::npos) return true;
      if (Exited() || std::chrono::steady_clock::now() >= end)
        return err().find(text) != std::string::npos;
      usleep(20 * 1000);
    }
  }

  bool Exited() {
    if (!m_reaped && m_pid > 0 && waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_reaped = true;
    return m_reaped;
  }

  void Signal(int sig) {
    if (m_pid > 0 && !m_reaped) kill(m_pid, sig);
  }

  // Reads the rest of its output and answers its exit status (-1 when a
  // signal ended it, or when it had to be killed after a minute of silence).
  int Wait() {
    std::string line;
    while (m_out >= 0 && NextLine(line)) {
    }
    if (m_pid <= 0) return -1;
    if (!m_eof && !m_reaped) kill(m_pid, SIGKILL);
    if (!m_reaped) {
      waitpid(m_pid, &m_status, 0);
      m_reaped = true;
    }
    return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
  }

  const std::vector<std::string>& lines() const { return m_lines; }
  pid_t pid() const { return m_pid; }
  std::string err() const { return ReadText(m_errName); }
  std::string Show() const {
    std::string s = "stdout:\n";
    for (const std::string& l : m_lines) s += l + "\n";
    return s + "stderr:\n" + err();
  }

private:
  pid_t m_pid = -1;
  int m_out = -1;
  int m_status = 0;
  bool m_reaped = false;
  bool m_eof = false;  // its output ended
  std::string m_buf, m_errName;
  std::vector<std::string> m_lines;
};

inline // The files of the "closed NAME ..." lines, in order.
std::vector<std::string> ClosedFiles(const std::vector<std::string>& lines) {
  std::vector<std::string> files;
  for (const std::string& l : lines) {
    std::vector<std::string> w = Words(l);
    if (w.size() >= 2 && w[0] == "closed") files.push_back(w[1]);
  }
  return files;
}

}  // namespace zrtest
