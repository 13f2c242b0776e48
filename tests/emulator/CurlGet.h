// GET requests through libcurl for the emulator's tests: the client the library uses, so that
// "*.localhost" names and TLS verification behave as they do for a host.
#pragma once

#include <curl/curl.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace aerotile::test {

// Fetches a URL with libcurl and hands back result code, status, body and headers in one
// CurlAnswer, with small text helpers beside it. CurlGet points both libcurl callbacks at the same
// answer, which they fill while curl_easy_perform runs. Header names are stored through Lower and
// looked up through Lower, so case does not matter.
inline std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A GET through libcurl, as the library sends it: names resolved by libcurl (so
// "*.localhost" reaches loopback), TLS verified against `caBundle` when one is given.
struct CurlAnswer {
  // Tells only whether the transfer worked: a 404 still leaves CURLE_OK here, with 404 in status.
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names

  std::string Header(const std::string& name) const {
    const auto found = headers.find(Lower(name));
    return found == headers.end() ? std::string() : found->second;
  }
  bool HasHeader(const std::string& name) const { return headers.count(Lower(name)) != 0; }
};

inline CurlAnswer CurlGet(const std::string& url,
                          const std::vector<std::string>& requestHeaders = {},
                          const std::string& caBundle = "", long timeoutSeconds = 20) {
  CurlAnswer answer;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    answer.code = CURLE_FAILED_INIT;
    return answer;
  }
  curl_slist* list = nullptr;
  for (const std::string& header : requestHeaders) list = curl_slist_append(list, header.c_str());
  using Write = std::size_t (*)(char*, std::size_t, std::size_t, void*);
  // libcurl may deliver the body in several pieces, so each is appended; returning less than size
  // * n would abort the transfer.
  Write onBody = [](char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<CurlAnswer*>(out)->body.append(data, size * n);
    return size * n;
  };
  // Gets one header line per call. A status line such as "HTTP/1.1 200 OK" has no colon and is
  // skipped; a repeated name keeps its last value.
  Write onHeader = [](char* data, std::size_t size, std::size_t n, void* out) {
    const std::string line(data, size * n);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      static_cast<CurlAnswer*>(out)->headers[Lower(line.substr(0, colon))] = value;
    }
    return size * n;
  };
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (!caBundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caBundle.c_str());
  answer.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  // libcurl does not copy the list, so it may be freed only after the transfer.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return answer;
}

inline std::string Replace(std::string text, const std::string& from, const std::string& to) {
  // Searching resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace aerotile::test
