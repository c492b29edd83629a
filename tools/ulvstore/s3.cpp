/*
 * Talks to an S3-compatible object store over libcurl, turning each operation into a signed HTTP
 * request and its XML or header reply into plain values. ParseUrl and ConfigFromEnvironment supply
 * the location and the settings; a Client method then fills a Request and passes it to Send, which
 * repeats SendOnce with growing pauses while the failure looks temporary. Callbacks collect the
 * reply through a Transfer and watch the stop flag. Send returns replies such as 404 as they are,
 * so every operation checks the status itself. A multipart upload runs BeginUpload, UploadPart,
 * then CompleteUpload or AbortUpload, tied together by the upload id.
 */
#include "s3.h"

#include <curl/curl.h>
#include <expat.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

#include "tool_error.h"

namespace ulvstore {
namespace s3 {

namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which a plain
// char above 127 can be.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Text made of blanks alone gives "", handled first because there is then no last character to
// measure to. For " ab " the ends are 1 and 2, so 2 characters are kept.
std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// An unset variable and an empty one both give "", so callers test for empty alone.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The elements of an XML document as "Outer/Inner/Name" paths with their
// text, in document order.
using XmlItems = std::vector<std::pair<std::string, std::string>>;

// `path` is the stack of elements now open, `text` the characters since the last tag, and `items`
// the elements already closed.
struct XmlState {
  std::vector<std::string> path;
  std::string text;
  XmlItems items;
};

// Flattens a whole reply into path and text pairs. An element is recorded at its end tag, so
// children come before their parent. Text is dropped at each tag: `<a>x<b>y</b>z</a>` gives "a/b"
// with "y", then "a" with "z". Throws ToolError when the body is not well-formed, an empty body
// included.
XmlItems ParseXml(const std::string& body) {
  XmlState state;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) throw ToolError{"out of memory parsing a reply"};
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char**) {
        auto* st = static_cast<XmlState*>(data);
        st->path.emplace_back(name);
        st->text.clear();
      },
      [](void* data, const XML_Char*) {
        auto* st = static_cast<XmlState*>(data);
        std::string joined;
        for (const std::string& p : st->path) joined += (joined.empty() ? "" : "/") + p;
        st->items.emplace_back(joined, st->text);
        st->text.clear();
        st->path.pop_back();
      });
  // Expat may hand over one run of text in several pieces, so each is appended, not assigned.
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* s, int len) {
    static_cast<XmlState*>(data)->text.append(s, static_cast<std::size_t>(len));
  });
  // The final 1 tells expat that this is the whole document, so a reply cut short is an error
  // rather than a wait for more input.
  const bool ok =
      XML_Parse(parser, body.data(), static_cast<int>(body.size()), 1) != XML_STATUS_ERROR;
  // The error text has to be fetched before the parser is freed.
  std::string why = ok ? "" : XML_ErrorString(XML_GetErrorCode(parser));
  XML_ParserFree(parser);
  if (!ok) throw ToolError{"the server's reply is not XML (" + why + ")"};
  return state.items;
}

// "AccessDenied: message" from an error reply, or the status alone.
std::string ServerError(const Response& r) {
  std::string code, message;
  if (!r._body.empty()) {
    // An error body need not be XML, for example a proxy's HTML page. The parse failure is
    // swallowed so that the status still reaches the user instead of a complaint about the XML.
    try {
      for (const auto& [path, text] : ParseXml(r._body)) {
        if (path == "Error/Code") code = text;
        if (path == "Error/Message") message = text;
      }
    } catch (const ToolError&) {
    }
  }
  std::string out = "HTTP " + std::to_string(r._status);
  if (!code.empty()) out += " " + code;
  if (!message.empty()) out += ": " + message;
  return out;
}

// Sleeps in steps of 20 ms so that a stop request is noticed soon. It returns early without saying
// so; the caller has to look at the flag again.
void Pause(double seconds, const std::atomic<bool>* stop) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (stop != nullptr && stop->load()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Pairs libcurl's process-wide setup with its cleanup; the single instance is the static in the
// Client constructor.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

}  // namespace

// A text shorter than five characters is compared as far as it goes and is simply unequal.
bool IsUrl(const std::string& text) { return text.compare(0, 5, "s3://") == 0; }

Location ParseUrl(const std::string& text) {
  if (!IsUrl(text)) throw ToolError{"not an s3:// URL: '" + text + "'", 2};
  std::string rest = text.substr(5);
  std::size_t slash = rest.find('/');
  Location l;
  l._bucket = rest.substr(0, slash);
  if (slash != std::string::npos) l._prefix = rest.substr(slash + 1);
  while (!l._prefix.empty() && l._prefix.back() == '/') l._prefix.pop_back();
  bool bucket_ok = l._bucket.size() >= 3 && l._bucket.size() <= 63;
  for (char c : l._bucket)
    bucket_ok = bucket_ok && (std::islower(static_cast<unsigned char>(c)) ||
                              std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '.');
  if (!bucket_ok)
    throw ToolError{"bad bucket in '" + text +
                        "' (3 to 63 characters: lower-case letters, digits, '-' and '.')",
                    2};
  if (!l._prefix.empty() && (l._prefix.front() == '/' || l._prefix.find("//") != std::string::npos))
    throw ToolError{"bad prefix in '" + text + "' (empty path parts)", 2};
  return l;
}

std::string Location::Url() const {
  return "s3://" + _bucket + (_prefix.empty() ? "" : "/" + _prefix);
}

// The prefix has no slash at its end after ParseUrl, so exactly one is put between it and the
// name; an empty prefix adds none, which keeps the key from starting with a slash.
std::string Location::Key(const std::string& name) const {
  return _prefix.empty() ? name : _prefix + "/" + name;
}

// Percent-encodes byte by byte, with the upper-case hex digits that the signature's canonical form
// requires: a space becomes "%20" and '+' (0x2B) "%2B". `keep_slash` is for object keys, whose
// slashes separate path parts in the URL; in a query value a slash is encoded as "%2F".
std::string UriEncode(const std::string& text, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Read as unsigned, so that `c >> 4` stays within 0 to 15 for bytes above 127 and can index
  // `hex`.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

namespace {
// Takes precedence over AWS_ENDPOINT_URL when not empty. It has no lock, so it must be set before
// other threads build a Config.
std::string g_endpoint_url;
}  // namespace

// Affects configurations built afterwards; a Config already made keeps its own copy. An empty
// `url` brings the environment's endpoint back into use.
void SetEndpointUrl(const std::string& url) { g_endpoint_url = url; }

Config ConfigFromEnvironment() {
  Config c;
  c._endpoint = !g_endpoint_url.empty() ? g_endpoint_url : Env("AWS_ENDPOINT_URL");
  std::string region = Env("AWS_REGION");
  if (region.empty()) region = Env("AWS_DEFAULT_REGION");
  if (!region.empty()) c._region = region;
  if (c._endpoint.empty()) c._endpoint = "https://s3." + c._region + ".amazonaws.com";
  while (!c._endpoint.empty() && c._endpoint.back() == '/') c._endpoint.pop_back();
  if (c._endpoint.compare(0, 7, "http://") != 0 && c._endpoint.compare(0, 8, "https://") != 0)
    throw ToolError{"bad endpoint URL '" + c._endpoint + "' (http:// or https://)", 2};
  c._access_key = Env("AWS_ACCESS_KEY_ID");
  c._secret_key = Env("AWS_SECRET_ACCESS_KEY");
  c._session_token = Env("AWS_SESSION_TOKEN");
  // One missing half is enough to consult the file, and what the file gives then replaces what the
  // environment gave, so that the two halves come from one profile when it holds both.
  if (c._access_key.empty() || c._secret_key.empty()) {
    std::string file = Env("AWS_SHARED_CREDENTIALS_FILE");
    if (file.empty() && !Env("HOME").empty()) file = Env("HOME") + "/.aws/credentials";
    std::string profile = Env("AWS_PROFILE");
    if (profile.empty()) profile = "default";
    // A file that cannot be opened gives no lines, which ends in the same error as a file without
    // the profile.
    std::ifstream in(file);
    std::string line, section;
    while (std::getline(in, line)) {
      line = Trim(line);
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      if (line.front() == '[' && line.back() == ']') {
        section = Trim(line.substr(1, line.size() - 2));
        continue;
      }
      // The first '=' splits the line, so a value may contain '=' itself. Lines outside the chosen
      // profile are passed over, and a name given twice takes its last value.
      std::size_t eq = line.find('=');
      if (section != profile || eq == std::string::npos) continue;
      const std::string name = Lower(Trim(line.substr(0, eq))), value = Trim(line.substr(eq + 1));
      if (name == "aws_access_key_id") c._access_key = value;
      if (name == "aws_secret_access_key") c._secret_key = value;
      if (name == "aws_session_token") c._session_token = value;
    }
    if (c._access_key.empty() || c._secret_key.empty())
      throw ToolError{
          "no S3 credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or a "
          "profile in " +
          (file.empty() ? std::string("~/.aws/credentials") : file)};
  }
  return c;
}

// One request as the operations describe it; the defaults make a plain GET. It does not own the
// bytes behind `_upload`, so the caller's buffer has to live until Send returns, retries included.
struct Client::Request {
  const char* _method = "GET";
  std::string _bucket, _key;
  // Query parameters; sent sorted and encoded, as the signature wants them.
  std::map<std::string, std::string> _query;
  // Complete "Name: value" lines, handed to libcurl as they are.
  std::vector<std::string> _headers;
  const char* _upload = nullptr;  // the body of a PUT or POST
  std::size_t _upload_size = 0;
  bool _has_body = false;
  // Both ends are inclusive, as in HTTP; empty asks for the whole object.
  std::string _range;  // "first-last"
  bool _head = false;
  std::string _what;  // the object or bucket named in errors
};

Client::Client(Config config) : _config(std::move(config)) {
  // A function-local static is initialised once even when several threads make their first Client
  // together, and it lives until the program ends.
  static CurlGlobal global;
  _curl = curl_easy_init();
  if (_curl == nullptr) throw ToolError{"cannot start libcurl"};
}

// Also closes the connections kept open between requests.
Client::~Client() { curl_easy_cleanup(static_cast<CURL*>(_curl)); }

namespace {

// What the libcurl callbacks share during one attempt. `socket` points into the Client, not into
// this struct, because a connection outlives the attempt that opened it. `sent` counts the upload
// bytes already handed over.
struct Transfer {
  curl_socket_t* socket;  // the connection's, once it is made
  Response* response;
  const char* upload;
  std::size_t upload_size, sent = 0;
  const std::atomic<bool>* stop;
};

// libcurl passes one header line at a time, and the empty line marks the end of a header. Names
// are stored in lower case, so lookups such as "etag" work however the server spells them.
// Returning anything but the full length would make libcurl abort the transfer.
std::size_t OnHeader(char* buffer, std::size_t size, std::size_t n, void* data) {
  auto* t = static_cast<Transfer*>(data);
  std::string line(buffer, size * n);
  if (line == "\r\n") {
    // On a kept-alive connection a gateway may send its reply's header and
    // body in two small segments, the second held back until this side
    // acknowledges the first, which a delayed acknowledgement puts off by
    // some 40 ms: acknowledge at once.
    if (*t->socket != CURL_SOCKET_BAD) {
      // Linux does not keep quick acknowledgement switched on, so it is asked for again with each
      // reply. The result is not checked, since a refusal costs time and nothing else.
      int one = 1;
      setsockopt(*t->socket, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
  } else if (line.compare(0, 5, "HTTP/") == 0) {
    // A status line begins a new header. An interim reply such as "100 Continue" comes before the
    // real one, and its fields must not mix with those that follow.
    t->response->_headers.clear();
  } else {
    std::size_t colon = line.find(':');
    if (colon != std::string::npos)
      t->response->_headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
  }
  return size * n;
}

std::size_t OnBody(char* buffer, std::size_t size, std::size_t n, void* data) {
  auto* t = static_cast<Transfer*>(data);
  t->response->_body.append(buffer, size * n);
  return size * n;
}

// Copies the next piece of the upload, at most what libcurl's buffer holds. Once everything is
// sent `len` is 0, which libcurl takes as the end of the body.
std::size_t OnRead(char* buffer, std::size_t size, std::size_t n, void* data) {
  auto* t = static_cast<Transfer*>(data);
  std::size_t len = std::min(size * n, t->upload_size - t->sent);
  if (len > 0) std::memcpy(buffer, t->upload + t->sent, len);
  t->sent += len;
  return len;
}

// Runs when a socket is created, not when a kept connection is used again. The stored socket
// therefore stays in the Client for later requests on that connection.
int OnSocket(void* data, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) *static_cast<Transfer*>(data)->socket = socket;
  return CURL_SOCKOPT_OK;
}

// A nonzero return makes libcurl give up with CURLE_ABORTED_BY_CALLBACK, which SendOnce turns into
// "stopped". Without a stop flag the transfer runs on.
int OnProgress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(data);
  return t->stop != nullptr && t->stop->load() ? 1 : 0;
}

}  // namespace

// Makes one attempt. An HTTP reply of whatever status leaves `*transport_error` empty; a failure
// below HTTP fills it. `*retryable` says for both cases whether another attempt makes sense. A
// stop request throws at once, so it is not retried.
Response Client::SendOnce(const Request& r, std::string* transport_error, bool* retryable) {
  CURL* curl = static_cast<CURL*>(_curl);
  // The reset also clears every option, which is why all of them are set again below, including
  // the pointers to the previous call's locals.
  curl_easy_reset(curl);  // keeps the open connections
  // The bucket goes in the path, not the host name. Key "a b" in bucket "logs" with two parameters
  // gives "/logs/a%20b?partNumber=2&uploadId=x" after the endpoint.
  std::string url = _config._endpoint + "/" + r._bucket;
  if (!r._key.empty()) url += "/" + UriEncode(r._key, true);
  std::string query;
  for (const auto& [name, value] : r._query)
    query += (query.empty() ? "" : "&") + UriEncode(name, false) + "=" + UriEncode(value, false);
  if (!query.empty()) url += "?" + query;

  Response response;
  // Made anew for each attempt, so a retry sends the upload from its first byte and does not
  // append to the body of a failed reply.
  Transfer t{&_socket, &response, r._upload, r._upload_size, 0, _stop};
  const std::string sigv4 = "aws:amz:" + _config._region + ":s3";
  const std::string user = _config._access_key + ":" + _config._secret_key;
  curl_slist* headers = nullptr;
  // Gateways want the payload's hash; the transport (and TLS where used)
  // guards the bytes, and each segment's checksum is kept in its metadata.
  headers = curl_slist_append(headers, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
  if (!_config._session_token.empty())
    headers =
        curl_slist_append(headers, ("x-amz-security-token: " + _config._session_token).c_str());
  for (const std::string& h : r._headers) headers = curl_slist_append(headers, h.c_str());

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // libcurl computes the signature itself, from this scope and from the key pair given as user and
  // password on the next line.
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(curl, CURLOPT_USERPWD, user.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (std::getenv("ULVSTORE_CURL_VERBOSE") != nullptr) curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, _config._connect_timeout_ms);
  // Less than 1 byte per second for `_stall_seconds` ends the attempt as a timeout, which is
  // retryable. No limit is set on the total time, so a large transfer may take as long as it keeps
  // moving.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, _config._stall_seconds);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, OnSocket);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // libcurl calls the progress function only when this is 0; otherwise the stop flag would not be
  // seen during a transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // Without this libcurl would wait for the body that the Content-Length of a HEAD reply announces
  // but that never comes.
  if (r._head) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!r._range.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, r._range.c_str());
  const std::string method = r._method;
  if (method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // A known size is sent as Content-Length instead of a chunked body; 0 is valid and is what
    // CreateBucket sends.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r._upload_size));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
  } else if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r._upload_size));
    // libcurl does not copy these bytes. A null pointer would make it ask a read callback for the
    // body, so a POST without one, as in BeginUpload, passes "" with size 0.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r._upload != nullptr ? r._upload : "");
  } else if (method != "GET") {
    // DELETE goes this way, and so does HEAD, for which the body is already switched off above.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r._method);
  }
  // Counts attempts, so a request that is retried counts more than once.
  ++_requests;
  const CURLcode code = curl_easy_perform(curl);
  // The list must live until the transfer is over; freeing it here covers success and failure
  // alike.
  curl_slist_free_all(headers);
  if (code != CURLE_OK) {
    if (code == CURLE_ABORTED_BY_CALLBACK) throw ToolError{r._what + ": stopped"};
    *transport_error = curl_easy_strerror(code);
    *retryable = code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT ||
                 code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
                 code == CURLE_GOT_NOTHING || code == CURLE_PARTIAL_FILE ||
                 code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_SSL_CONNECT_ERROR;
    // May hold part of a reply; its status is not filled in, and Send does not pass it on.
    return response;
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response._status);
  *retryable = response._status >= 500 || response._status == 429;
  return response;
}

// Returns the first reply that is not worth retrying, which includes refusals such as 403 and 404.
// Throws ToolError on a lasting transport failure, on a stop request, or when the tries are used
// up.
Response Client::Send(const Request& r) {
  double backoff = _config._first_backoff;
  for (int attempt = 1;; ++attempt) {
    std::string transport_error;
    bool retryable = false;
    Response response = SendOnce(r, &transport_error, &retryable);
    if (!retryable) {
      if (!transport_error.empty()) throw ToolError{r._what + ": " + transport_error};
      return response;
    }
    // Checked after the attempt, so at least one is made; with `_attempts` 3 there are three sends
    // and two pauses.
    if (attempt >= _config._attempts) {
      throw ToolError{r._what + ": " +
                      (transport_error.empty() ? ServerError(response) : transport_error) +
                      " (gave up after " + std::to_string(attempt) + " tries)"};
    }
    Pause(backoff, _stop);
    if (_stop != nullptr && _stop->load()) throw ToolError{r._what + ": stopped"};
    // Doubles up to the limit: a first pause of 0.5 s and a limit of 2 s give 0.5, 1, 2, 2.
    backoff = std::min(backoff * 2, _config._max_backoff);
  }
}

namespace {
std::string Name(const std::string& bucket, const std::string& key) {
  return "s3://" + bucket + (key.empty() ? "" : "/" + key);
}
[[noreturn]] void Refused(const std::string& what, const Response& r) {
  throw ToolError{what + ": " + ServerError(r)};
}
}  // namespace

// Returns false for a missing object and then leaves `*size` and `*metadata` untouched. Either
// pointer may be null when the caller does not need the value.
bool Client::Head(const std::string& bucket, const std::string& key, std::int64_t* size,
                  std::map<std::string, std::string>* metadata) {
  Request r;
  r._method = "HEAD";
  r._head = true;
  r._bucket = bucket;
  r._key = key;
  r._what = Name(bucket, key);
  Response response = Send(r);
  if (response._status == 404) return false;
  if (response._status != 200) Refused(r._what, response);
  // A missing header reads as an empty string here and gives size 0.
  if (size != nullptr) *size = std::atoll(response._headers["content-length"].c_str());
  // The prefix of 11 characters is cut off. OnHeader has lowered the names, so metadata stored as
  // "Sum" comes back as "sum".
  if (metadata != nullptr) {
    metadata->clear();
    for (const auto& [name, value] : response._headers)
      if (name.compare(0, 11, "x-amz-meta-") == 0) (*metadata)[name.substr(11)] = value;
  }
  return true;
}

// Collects every page before returning, so a failure on a later page loses the whole listing. The
// prefix is matched as plain text: "a/b" also finds "a/bc". An empty result is not an error.
std::vector<Object> Client::List(const std::string& bucket, const std::string& prefix) {
  std::vector<Object> out;
  std::string token;
  for (;;) {
    Request r;
    r._bucket = bucket;
    r._what = Name(bucket, prefix);
    r._query["list-type"] = "2";
    r._query["prefix"] = prefix;
    if (!token.empty()) r._query["continuation-token"] = token;
    Response response = Send(r);
    if (response._status != 200) Refused(r._what, response);
    bool truncated = false;
    // Cleared before the reply is read, so that an old token cannot pass for the next page's.
    token.clear();
    for (const auto& [path, text] : ParseXml(response._body)) {
      // The flattened items carry no grouping. A key opens a new object, and the size and ETag
      // that follow it go to the object opened last.
      if (path == "ListBucketResult/Contents/Key") out.push_back(Object{text, 0, ""});
      if (path == "ListBucketResult/Contents/Size" && !out.empty())
        out.back()._size = std::atoll(text.c_str());
      if (path == "ListBucketResult/Contents/ETag" && !out.empty()) out.back()._etag = text;
      if (path == "ListBucketResult/IsTruncated") truncated = text == "true";
      if (path == "ListBucketResult/NextContinuationToken") token = text;
    }
    if (!truncated) break;
    // Going on without a token would ask for the first page again, without end.
    if (token.empty()) throw ToolError{r._what + ": a truncated listing without a continuation"};
  }
  std::sort(out.begin(), out.end(),
            [](const Object& a, const Object& b) { return a._key < b._key; });
  return out;
}

// Returns exactly `length` bytes starting at `first`, or throws. A range that runs past the end of
// the object is an error, not a short result.
std::string Client::GetRange(const std::string& bucket, const std::string& key, std::int64_t first,
                             std::int64_t length) {
  // Has to come before the range is built: with length 0 at 100 it would read "100-99", which is
  // not a valid range.
  if (length <= 0) return "";
  Request r;
  r._bucket = bucket;
  r._key = key;
  r._what = Name(bucket, key);
  // The last byte is inclusive, so 50 bytes at 100 are "100-149".
  r._range = std::to_string(first) + "-" + std::to_string(first + length - 1);
  Response response = Send(r);
  if (response._status != 206 && response._status != 200) Refused(r._what, response);
  if (response._status == 200) {
    // A server that ignores ranges sends the whole object.
    if (static_cast<std::int64_t>(response._body.size()) < first + length)
      throw ToolError{r._what + ": the object is shorter than its listing says"};
    return response._body.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(length));
  }
  if (static_cast<std::int64_t>(response._body.size()) != length)
    throw ToolError{r._what + ": asked for " + std::to_string(length) + " bytes at " +
                    std::to_string(first) + ", got " + std::to_string(response._body.size())};
  // A member of a local is not moved automatically on return; the explicit move spares a copy of
  // the body.
  return std::move(response._body);
}

namespace {
// Shared by Put and BeginUpload: for a multipart upload the metadata is given at the start, not
// with the parts.
std::vector<std::string> MetadataHeaders(const std::map<std::string, std::string>& metadata) {
  std::vector<std::string> out;
  for (const auto& [name, value] : metadata) out.push_back("x-amz-meta-" + name + ": " + value);
  out.push_back("Content-Type: application/octet-stream");
  return out;
}
}  // namespace

void Client::Put(const std::string& bucket, const std::string& key, const std::string& body,
                 const std::map<std::string, std::string>& metadata) {
  Request r;
  r._method = "PUT";
  r._bucket = bucket;
  r._key = key;
  r._what = Name(bucket, key);
  r._headers = MetadataHeaders(metadata);
  // Borrowed from the caller's string, which stays alive while Send runs.
  r._upload = body.data();
  r._upload_size = body.size();
  Response response = Send(r);
  if (response._status != 200) Refused(r._what, response);
}

void Client::CreateBucket(const std::string& bucket) {
  Request r;
  r._method = "PUT";
  r._bucket = bucket;
  r._what = Name(bucket, "");
  Response response = Send(r);
  // 409 is a conflict, as for a bucket that already exists, and is accepted so that the call can
  // be repeated.
  if (response._status != 200 && response._status != 409) Refused(r._what, response);
}

void Client::Delete(const std::string& bucket, const std::string& key) {
  Request r;
  r._method = "DELETE";
  r._bucket = bucket;
  r._key = key;
  r._what = Name(bucket, key);
  Response response = Send(r);
  // An object already gone counts as deleted. That also covers a retry after a first attempt whose
  // reply was lost.
  if (response._status != 204 && response._status != 200 && response._status != 404)
    Refused(r._what, response);
}

// Returns the id that the part, completion and abort calls must be given. An empty id in the reply
// is treated like a missing one.
std::string Client::BeginUpload(const std::string& bucket, const std::string& key,
                                const std::map<std::string, std::string>& metadata) {
  Request r;
  r._method = "POST";
  r._bucket = bucket;
  r._key = key;
  r._what = Name(bucket, key);
  r._query["uploads"] = "";
  r._headers = MetadataHeaders(metadata);
  Response response = Send(r);
  if (response._status != 200) Refused(r._what, response);
  for (const auto& [path, text] : ParseXml(response._body))
    if (path == "InitiateMultipartUploadResult/UploadId" && !text.empty()) return text;
  throw ToolError{r._what + ": no upload id in the server's reply"};
}

// Returns the part's ETag unchanged, since CompleteUpload has to send it back. A part whose ETag
// is missing could not be named there, so that is an error here.
std::string Client::UploadPart(const std::string& bucket, const std::string& key,
                               const std::string& upload_id, int number, const char* data,
                               std::size_t size) {
  Request r;
  r._method = "PUT";
  r._bucket = bucket;
  r._key = key;
  r._what = Name(bucket, key) + " (part " + std::to_string(number) + ")";
  r._query["partNumber"] = std::to_string(number);
  r._query["uploadId"] = upload_id;
  r._upload = data;
  r._upload_size = size;
  Response response = Send(r);
  if (response._status != 200) Refused(r._what, response);
  std::string etag = response._headers["etag"];
  if (etag.empty()) throw ToolError{r._what + ": no ETag in the server's reply"};
  return etag;
}

// `etags[i]` must belong to part i + 1: part numbers start at 1 and have no gaps, whatever order
// the parts were sent in.
void Client::CompleteUpload(const std::string& bucket, const std::string& key,
                            const std::string& upload_id, const std::vector<std::string>& etags) {
  std::string body = "<CompleteMultipartUpload>";
  for (std::size_t i = 0; i < etags.size(); ++i)
    body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + etags[i] +
            "</ETag></Part>";
  body += "</CompleteMultipartUpload>";
  Request r;
  r._method = "POST";
  r._bucket = bucket;
  r._key = key;
  r._what = Name(bucket, key);
  r._query["uploadId"] = upload_id;
  r._headers.push_back("Content-Type: application/xml");
  r._upload = body.data();
  r._upload_size = body.size();
  Response response = Send(r);
  if (response._status != 200) Refused(r._what, response);
  // The reply can be 200 and still carry an error, sent once the parts were joined.
  for (const auto& [path, text] : ParseXml(response._body))
    if (path == "Error/Code") throw ToolError{r._what + ": " + text};
}

void Client::AbortUpload(const std::string& bucket, const std::string& key,
                         const std::string& upload_id) {
  Request r;
  r._method = "DELETE";
  r._bucket = bucket;
  r._key = key;
  r._what = Name(bucket, key);
  r._query["uploadId"] = upload_id;
  Response response = Send(r);
  // 404 means that the upload no longer exists, which is the state wanted, so aborting twice is
  // harmless.
  if (response._status != 204 && response._status != 200 && response._status != 404)
    Refused(r._what, response);
}

std::vector<PendingUpload> Client::PendingUploads(const std::string& bucket,
                                                  const std::string& prefix) {
  Request r;
  r._bucket = bucket;
  r._what = Name(bucket, prefix);
  r._query["uploads"] = "";
  r._query["prefix"] = prefix;
  Response response = Send(r);
  if (response._status != 200) Refused(r._what, response);
  std::vector<PendingUpload> out;
  for (const auto& [path, text] : ParseXml(response._body)) {
    // As in List, a key opens an entry and the upload id after it completes that entry. One key
    // can appear several times, once for each unfinished upload.
    if (path == "ListMultipartUploadsResult/Upload/Key") out.push_back(PendingUpload{text, ""});
    if (path == "ListMultipartUploadsResult/Upload/UploadId" && !out.empty())
      out.back()._upload_id = text;
  }
  return out;
}

}  // namespace s3
}  // namespace ulvstore
