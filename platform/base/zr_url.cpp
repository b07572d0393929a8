/*
 * Splits a URL into scheme, host, port, path and query. Parse does all the work: the constructors
 * that take input and both assignments go through it, and it resets every field before storing
 * what it finds, so an object can be reused. The parts are kept as separate copies beside the full
 * text, with a flag for each so that its getter can answer null.
 */
#include "zr_url.h"

#include <cstdlib>
#include <cstring>

CZrUrl::CZrUrl() : m_hasScheme(false), m_hasHost(false), m_hasPath(false), m_hasQuery(false), m_port(0) {}

CZrUrl::CZrUrl(const char* text) : CZrUrl() { Parse(text); }

CZrUrl::CZrUrl(const CZrUrl& o) : CZrUrl() { Parse(o.GetUrl()); }

CZrUrl& CZrUrl::operator=(const CZrUrl& o) {
  if (this != &o) Parse(CZrString(o.GetUrl()).c_str());
  return *this;
}

CZrUrl& CZrUrl::operator=(const char* text) {
  Parse(CZrString(text).c_str());  // text may point into this URL
  return *this;
}

CZrUrl::~CZrUrl() {}

void CZrUrl::Parse(const char* text) {
  m_text.Empty();
  m_scheme.Empty();
  m_host.Empty();
  m_path.Empty();
  m_query.Empty();
  m_hasScheme = m_hasHost = m_hasPath = m_hasQuery = false;
  m_port = 0;
  if (!text) return;
  m_text = text;

  const char* p = m_text.c_str();
  const char* q = strchr(p, '?');
  // Host, port and path scans stop here, so a "/" or ":" inside the query is not taken for theirs.
  const char* end = q ? q : p + m_text.m_length;
  if (q && q[1]) {
    m_query = q + 1;
    m_hasQuery = true;
  }

  // The scheme ends at "://", which must come before any "?".
  const char* sep = strstr(p, "://");
  const char* rest = p;
  // An empty scheme does not count: "://cam/a" is kept whole as the path.
  if (sep && sep < end && sep > p) {
    m_scheme.AppendDAT(p, (int)(sep - p));
    m_hasScheme = true;
    rest = sep + 3;
    const char* h = rest;
    while (h < end && *h != '/' && *h != ':') ++h;
    if (h > rest) {
      m_host.AppendDAT(rest, (int)(h - rest));
      m_hasHost = true;
    }
    if (h < end && *h == ':') {
      long port = 0;
      const char* d = h + 1;
      while (d < end && *d >= '0' && *d <= '9' && port <= 65535) port = port * 10 + (*d++ - '0');
      // The digit loop stops once the value passes 65535, so it cannot overflow; 70000 ends up as
      // 0.
      m_port = port <= 65535 ? (int)port : 0;
      h = d;
      while (h < end && *h != '/') ++h;
    }
    rest = h;
  }
  if (rest < end) {
    m_path.AppendDAT(rest, (int)(end - rest));
    m_hasPath = true;
  }
}

const char* CZrUrl::GetUrl() const { return m_text.c_str(); }
const char* CZrUrl::GetScheme() const { return m_hasScheme ? m_scheme.c_str() : nullptr; }
const char* CZrUrl::GetHost() const { return m_hasHost ? m_host.c_str() : nullptr; }
int CZrUrl::GetPort() const { return m_port; }
const char* CZrUrl::GetPath() const { return m_hasPath ? m_path.c_str() : nullptr; }
const char* CZrUrl::GetQuery() const { return m_hasQuery ? m_query.c_str() : nullptr; }
