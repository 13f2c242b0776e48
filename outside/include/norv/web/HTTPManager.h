// The HTTP download library: one manager downloads one URL at a time, into a stream or a file.
//
// Only http and https are fetched, on the first request and after every redirect; TLS
// certificates are verified; at most 5 redirects are followed; an answer outside 200-299
// counts as failure; compressed transfer is accepted; proxies come from the usual environment
// variables, as libcurl reads them (http_proxy in lower case only, HTTPS_PROXY or https_proxy,
// ALL_PROXY, NO_PROXY). A manager keeps its connection open between downloads, so a run of
// downloads to one host through one manager uses one connection.
//
// A manager serves one thread at a time; separate managers may run on separate threads. The
// library's own process-wide set-up happens once, on the first manager.
//
// URLs may carry secrets (an application key), so nothing here logs a URL or puts one into an
// exception text or an error description.
#pragma once

#include <aerotile/Export.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norv::web {

class AEROTILE_API URL {
 public:
  explicit URL(const std::wstring& text);
  ~URL();
  const std::wstring& Text() const { return text_; }

 private:
  std::wstring text_;
};

// A time-out of 0 or less stands for its default; maxRedirects is clamped to 0..5. Settings()
// and DefaultSettings() return the values in force after that.
struct HTTPSettings {
  // Time allowed to establish a connection (name lookup, TCP and TLS), for every connection a
  // download makes, redirects included.
  long connectTimeoutMs = 10000;
  // Once connected, a transfer that moves no byte for this long is abandoned (Timeout).
  long stallTimeoutMs = 30000;
  // Bodies longer than this are refused (TooLarge): up front when the answer announces its
  // length, otherwise as soon as more has arrived. With compressed transfer the announced length
  // is the compressed one; the delivered, decompressed bytes are counted as well, so a small
  // compressed answer that inflates past the cap is abandoned as soon as it does.
  std::uint64_t maxBodyBytes = std::uint64_t{256} << 20;
  // Redirects followed per download; at most 5. One more is TooManyRedirects.
  int maxRedirects = 5;
  // A file of PEM certificates to trust instead of the system's store (CURLOPT_CAINFO), in
  // UTF-8; empty for the system's store.
  std::string caBundle;
  // The whole time one download may take, connecting and redirects included, however steadily
  // bytes arrive (Timeout). A server that trickles a byte or a header line at a time is thus
  // given up on after this long, although it never stalls.
  long deadlineMs = 120000;
  // How much of the body of an answer outside 200-299 is kept, for LastErrorBody().
  std::size_t maxErrorBodyBytes = std::size_t{64} << 10;
};

// Why the last download failed.
enum class HTTPError {
  None = 0,
  BadURL,     // not an http or https URL, or not a URL at all
  BadScheme,  // a redirect to another scheme
  Connect,    // no connection (name lookup, refused, TLS)
  Timeout,    // connect or stall time-out
  Status,     // an answer outside 200-299; see LastStatus()
  TooLarge,   // the body exceeded maxBodyBytes
  TooManyRedirects,
  Write,     // the stream or file could not be written
  Transfer,  // any other transfer failure, also a connection that closed in the headers
  // The server's certificate was refused (untrusted issuer, a name other than the host's,
  // expired or not yet valid), or the CA bundle setting names a file that cannot be read;
  // LastErrorDetail() says which.
  Certificate,
  NotHttp,         // what the server sent is not an HTTP answer (no status line)
  HeadersTooLarge  // the answer's headers exceed 256 KiB
};

// A short English description of `error`, without any URL.
AEROTILE_API const char* ToString(HTTPError error);

class AEROTILE_API HTTPManager {
 public:
  // A manager with the process-wide default settings.
  HTTPManager();
  explicit HTTPManager(const HTTPSettings& settings);
  virtual ~HTTPManager();
  HTTPManager(const HTTPManager&) = delete;
  HTTPManager& operator=(const HTTPManager&) = delete;

  // The URL of the next download; the manager keeps its own copy. It is checked when the
  // download starts: an empty text, text that does not parse as a URL, or a scheme other than
  // http or https fails that download with BadURL before any network traffic.
  void SetURL(const URL& url);

  // Header lines sent with every following download, each "Name: value" (for instance
  // "If-None-Match: \"abc\"" to revalidate a cached copy); replaces the earlier set, and an
  // empty set sends none. A line without a name and colon, or with a line break or NUL in it,
  // throws std::invalid_argument and leaves the earlier set in force. The answer to a
  // conditional request that did not change is a failure with LastStatus() 304 (Status), its
  // headers in LastHeaders().
  void SetRequestHeaders(const std::vector<std::string>& lines);

  // Appends the body of the answer to `out`, after whatever it already holds (the put position
  // is moved to the end first; nothing is cleared or rewound). True when the whole body was
  // written; false on any failure, after which `out` may hold a part of the body. The body of an
  // answer outside 200-299 is never written. A stream that is already failed fails with Write.
  // An exception thrown by the stream is not passed on; it fails the download with Write.
  bool DownloadToStream(std::stringstream& out);

  // Stores the body in the file `path`. The body goes into a temporary file beside it (same
  // folder, a hidden name of its own ".<name>.<process>.<16 random hex digits>.part", created
  // exclusively, never through an existing file or link), which replaces `path` only when the
  // download succeeded, so a failure leaves no partial file and an existing file untouched.
  // The temporaries of `path` that processes no longer running left (a download killed by
  // SIGKILL) are removed first, and nothing else.
  // A symbolic link is followed (to any depth): the file it leads to is replaced, the link
  // stays. A character device or FIFO (/dev/null, a named pipe) is written through, never
  // replaced: the body is held in a folder of its own (only its owner may enter it) in the
  // system's temporary folder and copied into the node once it is whole (opening a FIFO waits
  // for its reader; one that leaves early fails the download with Write, raising no SIGPIPE).
  // A block device, a socket or a folder, and a folder that cannot take the
  // temporary file, fail with Write before any network traffic; LastErrorDetail() says why.
  bool DownloadToFile(const std::wstring& path);

  // The same with a lower cap on the body for the downloads that follow, until it is set
  // again: the smaller of `maxBodyBytes` and Settings().maxBodyBytes holds, checked as the body
  // arrives like the setting (TooLarge). 0 lifts it, leaving the setting alone. A caller that
  // borrows a host's manager sets it back to what BodyLimit() gave before.
  void SetBodyLimit(std::uint64_t maxBodyBytes);
  // The cap set by SetBodyLimit; 0 when none is.
  std::uint64_t BodyLimit() const;

  HTTPError LastError() const;
  // Words of the last failure more precise than ToString(LastError()), without any URL, e.g.
  // "the server's certificate has expired" or "the connection closed before the answer's
  // headers ended"; empty when there is nothing to add.
  const std::string& LastErrorDetail() const;
  // The HTTP status of the last answer, 0 when none arrived.
  long LastStatus() const;
  // The header lines of the last answer (the final one, after redirects) as name and value,
  // in the order they came; empty when none arrived.
  const std::vector<std::pair<std::string, std::string>>& LastHeaders() const;
  // The value of the header `name` in the last answer, the name compared without regard to
  // ASCII case; the last one when it came more than once; empty when absent.
  std::string LastHeader(std::string_view name) const;
  bool HasLastHeader(std::string_view name) const;
  // The body of the last answer when its status was outside 200-299 (the service's error
  // document), cut at maxErrorBodyBytes; empty otherwise. It is never written to the caller's
  // stream or file. An error body past maxBodyBytes is abandoned, still as a Status failure.
  const std::string& LastErrorBody() const;

  // The settings this manager was made with.
  const HTTPSettings& Settings() const;

  // Settings that managers made from now on start with. Safe to call from any thread.
  static HTTPSettings DefaultSettings();
  static void SetDefaultSettings(const HTTPSettings& settings);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norv::web
