// URL parser: scheme://host[:port][/path][?query]
#pragma once

#include "zr_string.h"

class ZRBASE_API CZrUrl {
public:
  CZrUrl();
  CZrUrl(const char* text);
  CZrUrl(const CZrUrl& o);
  CZrUrl& operator=(const CZrUrl& o);
  CZrUrl& operator=(const char* text);
  ~CZrUrl();

  void Parse(const char* text);
  const char* GetUrl() const;     // the full text as given ("" when none)
  // Components; null when the URL has none.
  const char* GetScheme() const;  // before "://"
  const char* GetHost() const;    // after "://", up to ":", "/" or "?"
  int GetPort() const;            // 0 when none
  const char* GetPath() const;    // from "/" up to "?"
  // Text after the first "?" (the query). A URL without "?", or with nothing
  // after it, has no query.
  const char* GetQuery() const;

private:
  CZrString m_text, m_scheme, m_host, m_path, m_query;
  bool m_hasScheme, m_hasHost, m_hasPath, m_hasQuery;
  int m_port;
};
