/*
 * Talks to an S3 server through libcurl, from finding the endpoint and keys to moving objects and
 * checking what came back. Option parsing fills process-wide settings, which ConfigFromEnvironment
 * joins with the environment and the AWS files, so a Config must be made after parsing. Each
 * operation describes itself in a Request and hands it to Send, which repeats SendOnce with
 * growing pauses until a usable reply, a lasting failure, the try limit or the deadline ends it.
 * SendOnce reuses one libcurl handle, and its callbacks share a Transfer that keeps or streams the
 * reply. The operations judge the returned status themselves and turn a refusal into a ToolError.
 */
#include "s3.h"

#include <curl/curl.h>
#include <expat.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <exception>
#include <set>
#include <thread>
#include <utility>

#include <CLI/CLI.hpp>

#include "tool_error.h"

namespace ulvstore {
namespace s3 {

namespace {

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 127 would be where char is signed.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Text of blanks alone gives "". For " a b\r\n" the first kept index is 1 and the last is 3, so
// substr(1, 3) returns "a b" with its inner blank.
std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// An unset variable and one set to nothing look the same, so callers test empty() to move on to
// their next source.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// The elements of an XML document as "Outer/Inner/Name" paths with their
// text, in document order.
using XmlItems = std::vector<std::pair<std::string, std::string>>;

// Shared by the expat callbacks: `path` is the stack of open elements, `text` what has been read
// since the last tag, and `items` grows by one at each closing tag.
struct XmlState {
  std::vector<std::string> path;
  std::string text;
  XmlItems items;
};

// An element is recorded when it closes, so children come before their parent:
// <Error><Code>X</Code></Error> gives ("Error/Code", "X") and then ("Error", ""). Throws
// ToolError, with `what` in front, when the body is not well formed.
XmlItems ParseXml(const std::string& body, const std::string& what) {
  XmlState state;
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) throw ToolError{"out of memory parsing a reply"};
  XML_SetUserData(parser, &state);
  // The handlers capture nothing, so that they convert to the plain C function pointers expat
  // takes; the state reaches them through the user data.
  XML_SetElementHandler(
      parser,
      [](void* data, const XML_Char* name, const XML_Char**) {
        auto* st = static_cast<XmlState*>(data);
        st->path.emplace_back(name);
        // Drops the parent's text so far, such as the line breaks and indentation between tags, so
        // that it does not end up in the child's.
        st->text.clear();
      },
      [](void* data, const XML_Char*) {
        auto* st = static_cast<XmlState*>(data);
        std::string joined;
        // Joined before the pop below, while the closing element is still the last part of the
        // path.
        for (const std::string& p : st->path) joined += (joined.empty() ? "" : "/") + p;
        st->items.emplace_back(joined, st->text);
        st->text.clear();
        st->path.pop_back();
      });
  // Expat may hand over one run of text in several pieces, for instance around an entity, so the
  // pieces are appended.
  XML_SetCharacterDataHandler(parser, [](void* data, const XML_Char* s, int len) {
    static_cast<XmlState*>(data)->text.append(s, static_cast<std::size_t>(len));
  });
  // The whole body goes in at once with the final flag set, so a document that ends with open
  // elements is an error too.
  const bool ok =
      XML_Parse(parser, body.data(), static_cast<int>(body.size()), 1) != XML_STATUS_ERROR;
  // The reason is read out of the parser and must be fetched before the parser is freed.
  std::string why = ok ? "" : XML_ErrorString(XML_GetErrorCode(parser));
  XML_ParserFree(parser);
  if (!ok) throw ToolError{what + ": the server's reply is not XML (" + why + ")"};
  return state.items;
}

// "AccessDenied: message" from an error reply, or the status alone.
std::string ServerError(const Response& r) {
  std::string code, message;
  if (!r._body.empty()) {
    // A body that is not XML, such as a proxy's HTML page, leaves both strings empty and the
    // status speaks alone. The empty name passed along shows nowhere, since the error is swallowed
    // here.
    try {
      for (const auto& [path, text] : ParseXml(r._body, "")) {
        if (path == "Error/Code") code = text;
        if (path == "Error/Message") message = text;
      }
    } catch (const ToolError&) {
    }
  }
  // Status 403 with the code AccessDenied and the message "No" reads "HTTP 403 AccessDenied: No".
  // A reply to HEAD has no body, so it gives just "HTTP 403".
  std::string out = "HTTP " + std::to_string(r._status);
  if (!code.empty()) out += " " + code;
  if (!message.empty()) out += ": " + message;
  return out;
}

// %g leaves out trailing zeros: 30.0 becomes "30 s" and 2.5 becomes "2.5 s".
std::string Seconds(double s) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g s", s);
  return buffer;
}

// Sleeps in slices of 20 ms so that a stop is noticed soon. It returns early without saying so,
// and the caller has to look at `stop` again.
void Pause(double seconds, const std::atomic<bool>* stop) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (stop != nullptr && stop->load()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Ties libcurl's global setup to an object's lifetime. The Client constructor holds one as a
// function-local static, so setup runs once, before the first handle is made.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~CurlGlobal() { curl_global_cleanup(); }
};

}  // namespace

// Text shorter than five characters is compared as far as it goes and does not match.
bool IsUrl(const std::string& text) { return text.compare(0, 5, "s3://") == 0; }

Location ParseUrl(const std::string& text) {
  if (!IsUrl(text)) throw ToolError{"not an s3:// URL: '" + text + "'", 2};
  std::string rest = text.substr(5);
  std::size_t slash = rest.find('/');
  Location l;
  // Without a slash the count is npos and substr takes all of the rest as the bucket.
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
  // Walks the parts between slashes. For "a/../b" the first round sees "a" and moves to index 2,
  // and the second sees ".." and throws. The last part ends at the prefix's size, which puts `at`
  // one past it and ends the loop.
  for (std::size_t at = 0; !l._prefix.empty() && at <= l._prefix.size();) {
    std::size_t next = l._prefix.find('/', at);
    if (next == std::string::npos) next = l._prefix.size();
    const std::string part = l._prefix.substr(at, next - at);
    if (part == "." || part == "..")
      throw ToolError{"bad prefix in '" + text + "' ('.' and '..' parts are not allowed)", 2};
    at = next + 1;
  }
  return l;
}

// Gives back what ParseUrl read, less any trailing slashes.
std::string Location::Url() const {
  return "s3://" + _bucket + (_prefix.empty() ? "" : "/" + _prefix);
}

// With the prefix "a/b" the name "x" becomes "a/b/x". Without a prefix the name stands alone,
// since a leading slash would make it a different key.
std::string Location::Key(const std::string& name) const {
  return _prefix.empty() ? name : _prefix + "/" + name;
}

// Works on bytes, so a UTF-8 letter of two bytes becomes two escapes. "a b/c" becomes "a%20b/c"
// with `keep_slash` and "a%20b%2Fc" without. The escapes use upper-case digits because the request
// signature is computed over that form.
std::string UriEncode(const std::string& text, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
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
// Set while the command line is parsed or by SetEndpointUrl, and read when a Config is made. A
// later change does not reach a Config that already exists.
std::string g_endpoint_url, g_ca_bundle;
Bounds g_bounds;
// The deadline counts from here, which is program start-up and not the first request. The steady
// clock keeps it unmoved when the system time is set.
std::chrono::steady_clock::time_point g_started = std::chrono::steady_clock::now();

// The values of section `section` of an INI-style AWS file, names in lower case.
std::map<std::string, std::string> ReadProfile(const std::string& file, const std::string& section) {
  // A file that is missing or cannot be read gives an empty map, because the first getline fails;
  // callers then see every setting as unset.
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  std::string line, current;
  while (std::getline(in, line)) {
    line = Trim(line);
    // Comments are recognised at the start of a line only; a '#' after a value stays part of the
    // value.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      current = Trim(line.substr(1, line.size() - 2));
      continue;
    }
    // Split at the first '=', so a value that holds '=' itself stays whole.
    std::size_t eq = line.find('=');
    if (current != section || eq == std::string::npos) continue;
    // Where a name comes twice in the section, the last one wins.
    out[Lower(Trim(line.substr(0, eq)))] = Trim(line.substr(eq + 1));
  }
  return out;
}
}  // namespace

// Writes the same setting as --endpoint-url, so whichever is set last counts.
void SetEndpointUrl(const std::string& url) { g_endpoint_url = url; }

// The options are bound to the globals by reference and written as CLI11 parses, so
// ConfigFromEnvironment has to run after that.
void AddOptions(CLI::App& app) {
  app.add_option("--endpoint-url", g_endpoint_url,
                 "S3 endpoint for s3:// URLs (default: AWS_ENDPOINT_URL, else the profile's "
                 "endpoint_url in ~/.aws/config, else the region's)")
      ->type_name("URL");
  app.add_option("--ca-bundle", g_ca_bundle,
                 "CA certificates for https endpoints (default: AWS_CA_BUNDLE, CURL_CA_BUNDLE, "
                 "SSL_CERT_FILE, else the system's)")
      ->type_name("FILE");
  app.add_option("--connect-timeout", g_bounds._connect_timeout,
                 "S3: seconds to make a connection")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--stall-timeout", g_bounds._stall_timeout,
                 "S3: a transfer slower than 1 KiB/s for this many seconds is abandoned")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--request-timeout", g_bounds._request_timeout,
                 "S3: seconds for one try of one request, whole")
      ->type_name("SECONDS")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  // The first try counts, so 1 means no retry at all.
  app.add_option("--tries", g_bounds._tries,
                 "S3: tries of a request that failed for a reason that may pass")
      ->capture_default_str()
      ->check(CLI::Range(1, 100));
  // 0 is accepted and means no deadline, since Send and SendOnce look at the deadline only when it
  // is above 0.
  app.add_option("--deadline", g_bounds._deadline,
                 "S3: seconds for the whole command, retries included (default: none)")
      ->type_name("SECONDS")
      ->check(CLI::NonNegativeNumber);
}

// Settles the region before the endpoint's last fallback, which is built from it, and looks for
// credentials last. Throws ToolError for an endpoint that is not http or https and for missing
// keys.
Config ConfigFromEnvironment() {
  Config c;
  c._bounds = g_bounds;
  std::string profile = Env("AWS_PROFILE");
  if (profile.empty()) profile = "default";
  std::string config_file = Env("AWS_CONFIG_FILE");
  if (config_file.empty() && !Env("HOME").empty()) config_file = Env("HOME") + "/.aws/config";
  // The config file heads its sections "[profile name]", except for "[default]", while the
  // credentials file read further down uses the bare name.
  std::map<std::string, std::string> settings =
      ReadProfile(config_file, profile == "default" ? "default" : "profile " + profile);
  // The first source that is not empty wins: option or SetEndpointUrl, environment, profile, and
  // at last the region's own address.
  c._endpoint = !g_endpoint_url.empty() ? g_endpoint_url : Env("AWS_ENDPOINT_URL");
  if (c._endpoint.empty()) c._endpoint = settings["endpoint_url"];
  std::string region = Env("AWS_REGION");
  if (region.empty()) region = Env("AWS_DEFAULT_REGION");
  if (region.empty()) region = settings["region"];
  // With no region found, the default that Config starts with stays.
  if (!region.empty()) c._region = region;
  if (c._endpoint.empty()) c._endpoint = "https://s3." + c._region + ".amazonaws.com";
  while (!c._endpoint.empty() && c._endpoint.back() == '/') c._endpoint.pop_back();
  if (c._endpoint.compare(0, 7, "http://") != 0 && c._endpoint.compare(0, 8, "https://") != 0)
    throw ToolError{"bad endpoint URL '" + c._endpoint + "' (http:// or https://)", 2};
  // The first of these variables that is set wins, and the option below replaces it. If all are
  // empty, SendOnce leaves libcurl's own choice of certificates alone.
  for (const char* name : {"AWS_CA_BUNDLE", "CURL_CA_BUNDLE", "SSL_CERT_FILE"})
    if (c._ca_bundle.empty()) c._ca_bundle = Env(name);
  if (!g_ca_bundle.empty()) c._ca_bundle = g_ca_bundle;
  // Being set is enough: an empty value or "0" turns it on as well.
  c._verbose = std::getenv("ULVSTORE_CURL_VERBOSE") != nullptr;
  c._access_key = Env("AWS_ACCESS_KEY_ID");
  c._secret_key = Env("AWS_SECRET_ACCESS_KEY");
  c._session_token = Env("AWS_SESSION_TOKEN");
  // The keys are taken as a set. If either is missing from the environment, all three values come
  // from the file, so that an access key is not paired with a secret or a session token from
  // elsewhere.
  if (c._access_key.empty() || c._secret_key.empty()) {
    std::string file = Env("AWS_SHARED_CREDENTIALS_FILE");
    if (file.empty() && !Env("HOME").empty()) file = Env("HOME") + "/.aws/credentials";
    std::map<std::string, std::string> keys = ReadProfile(file, profile);
    // A name that is not in the profile reads as empty here, which the check below reports; an
    // empty session token simply means that none is sent.
    c._access_key = keys["aws_access_key_id"];
    c._secret_key = keys["aws_secret_access_key"];
    c._session_token = keys["aws_session_token"];
    if (c._access_key.empty() || c._secret_key.empty())
      throw ToolError{
          "no S3 credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY, or a "
          "profile in " +
          (file.empty() ? std::string("~/.aws/credentials") : file)};
  }
  return c;
}

// In lower-case hex, the form in which Put and UploadPart compare a server's ETag.
std::string Md5Hex(const char* data, std::size_t size) {
  static const char* hex = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data, size, digest, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// The MD5 of the parts' raw digests, followed by the number of parts. Three parts give 3 x 16 = 48
// bytes to hash and a result ending in "-3". The digests must be in part order, as another order
// gives another hash.
std::string MultipartEtag(const std::vector<std::string>& part_md5s) {
  std::string joined;
  // Turns each pair of hex digits back into one byte, "ff" into 255, because the outer hash is
  // over the bytes and not over their hex text.
  for (const std::string& h : part_md5s)
    for (std::size_t i = 0; i + 1 < h.size(); i += 2)
      joined += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
  return Md5Hex(joined.data(), joined.size()) + "-" + std::to_string(part_md5s.size());
}

namespace {

// Three bytes become four characters, and a short last group is filled up with '='. The single
// byte 0x4D gives v = 0x4D0000, whose top two groups of six bits are 19 and 16, so the result is
// "TQ==".
std::string Base64(const unsigned char* bytes, std::size_t n) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < n; i += 3) {
    const unsigned v = (unsigned{bytes[i]} << 16) | (i + 1 < n ? unsigned{bytes[i + 1]} << 8 : 0) |
                       (i + 2 < n ? unsigned{bytes[i + 2]} : 0);
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += i + 1 < n ? abc[(v >> 6) & 63] : '=';
    out += i + 2 < n ? abc[v & 63] : '=';
  }
  return out;
}

// The headers that let the server check a body: Content-MD5 (which S3
// servers check) and the payload's SHA-256 (signed with the request).
std::vector<std::string> BodyChecks(const char* data, std::size_t size, std::string* md5_hex) {
  unsigned char md5[EVP_MAX_MD_SIZE], sha[EVP_MAX_MD_SIZE];
  unsigned md5_len = 0, sha_len = 0;
  EVP_Digest(data, size, md5, &md5_len, EVP_md5(), nullptr);
  EVP_Digest(data, size, sha, &sha_len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string sha_hex;
  // The MD5 goes out twice: as hex to the caller, for comparison with the ETag, and as Base64 of
  // the raw bytes in the header, which is the form Content-MD5 requires.
  md5_hex->clear();
  for (unsigned i = 0; i < sha_len; ++i) (sha_hex += hex[sha[i] >> 4]) += hex[sha[i] & 15];
  for (unsigned i = 0; i < md5_len; ++i) (*md5_hex += hex[md5[i] >> 4]) += hex[md5[i] & 15];
  // The spelling of the second header matters: SendOnce searches for exactly this name and adds a
  // hash header of its own when it finds none.
  return {"Content-MD5: " + Base64(md5, md5_len), "x-amz-content-sha256: " + sha_hex};
}

// ETags come in double quotes, in headers and in listings. Text without a pair of them, a lone
// quote included, is returned as it is.
std::string Unquote(std::string s) {
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

// Describes one request for all its tries. It owns neither the body nor the two functions, so
// these must stay valid until Send returns, because a retry reads them again.
struct Client::Request {
  const char* _method = "GET";
  std::string _bucket, _key;
  // Query parameters; sent sorted and encoded, as the signature wants them.
  std::map<std::string, std::string> _query;
  // Complete "Name: value" lines.
  std::vector<std::string> _headers;
  const char* _upload = nullptr;  // the body of a PUT or POST
  std::size_t _upload_size = 0;
  std::string _range;  // "first-last"
  bool _head = false;
  std::string _what;  // the object or bucket named in errors
  // The longest reply body taken; a longer one fails the request.
  std::size_t _reply_limit = kListingLimit;
  // Where a body is handed as it comes instead of being kept.
  const std::function<void(const char*, std::size_t)>* _stream = nullptr;
  const std::function<void()>* _restart = nullptr;  // before each try of a stream

  // 16 x 1048576 = 16777216 bytes. GetRange replaces it with the exact length of its range.
  static constexpr std::size_t kListingLimit = std::size_t{16} << 20;
};

// One handle serves all requests of this Client, which lets them share open connections. A libcurl
// handle must not be used by two threads at once, so neither may a Client.
Client::Client(Config config) : _config(std::move(config)) {
  static CurlGlobal global;
  _curl = curl_easy_init();
  if (_curl == nullptr) throw ToolError{"cannot start libcurl"};
}

// Also closes the connections that the handle kept open.
Client::~Client() { curl_easy_cleanup(static_cast<CURL*>(_curl)); }

namespace {

// Error bodies are kept only this long: enough for the code and message.
constexpr std::size_t kErrorLimit = 64 << 10;

// One per try, living on SendOnce's stack and given to the callbacks as their data pointer.
// SendOnce fills it by position, so the order of the fields must match the initializer there.
struct Transfer {
  CURL* curl;
  curl_socket_t* socket;  // the connection's, once it is made
  Response* response;
  const char* upload;
  std::size_t upload_size, sent = 0;
  const std::atomic<bool>* stop;
  std::size_t limit;
  const std::function<void(const char*, std::size_t)>* stream;
  bool overflow = false;
  std::exception_ptr failure;  // of `stream`, thrown again once libcurl returns
};

// libcurl calls this once for each header line and takes any return value other than size * n as a
// failure. Lines that are skipped therefore count as handled too.
std::size_t OnHeader(char* buffer, std::size_t size, std::size_t n, void* data) {
  auto* t = static_cast<Transfer*>(data);
  std::string line(buffer, size * n);
  if (line == "\r\n") {
    // On a kept-alive connection a gateway may send its reply's header and
    // body in two small segments, the second held back until this side
    // acknowledges the first, which a delayed acknowledgement puts off by
    // some 40 ms: acknowledge at once.
    if (*t->socket != CURL_SOCKET_BAD) {
      int one = 1;
      // Linux may leave this mode again by itself, so it is set at the end of each reply's headers
      // and not once per connection.
      setsockopt(*t->socket, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
    }
  } else if (line.compare(0, 5, "HTTP/") == 0) {
    // One exchange can bring several header blocks, such as "100 Continue" before the real reply.
    // Clearing at each status line leaves just the last block.
    t->response->_headers.clear();
  } else if (t->response->_headers.size() < 200 && line.size() < 16384) {
    // The first colon splits the line, so a value may hold colons, as a URL does. Names are stored
    // in lower case for lookups such as "content-length", and a repeated name keeps its last
    // value. Lines over the limits tested above are dropped without failing the transfer.
    std::size_t colon = line.find(':');
    if (colon != std::string::npos)
      t->response->_headers[Lower(Trim(line.substr(0, colon)))] = Trim(line.substr(colon + 1));
  }
  return size * n;
}

std::size_t OnBody(char* buffer, std::size_t size, std::size_t n, void* data) {
  auto* t = static_cast<Transfer*>(data);
  const std::size_t len = size * n;
  // The status line comes before the body, so the status is already known when the first piece
  // arrives.
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  const bool success = status >= 200 && status < 300;
  // A stream gets the bodies of 2xx replies only, so an error document is not mistaken for the
  // object's data.
  if (success && t->stream != nullptr) {
    try {
      (*t->stream)(buffer, len);
    } catch (...) {
      // An exception must not unwind through libcurl's C code. It is kept, the 0 returned makes
      // libcurl give up the transfer, and SendOnce throws it again.
      t->failure = std::current_exception();
      return 0;
    }
    return len;
  }
  // A piece is taken whole or not at all: with a limit of 100 and 90 bytes kept, a piece of 11
  // fails a successful reply.
  const std::size_t limit = success ? t->limit : kErrorLimit;
  if (t->response->_body.size() + len > limit) {
    // Reported as taken although it is dropped, so that the transfer ends normally and the status
    // still reaches the caller.
    if (!success) return len;  // the start of an error says enough
    // libcurl will just report a write error; the flag lets SendOnce name the cause.
    t->overflow = true;
    return 0;
  }
  t->response->_body.append(buffer, len);
  return len;
}

// Supplies the body of a PUT. Once everything is sent the minimum is 0, and returning 0 tells
// libcurl that the body has ended.
std::size_t OnRead(char* buffer, std::size_t size, std::size_t n, void* data) {
  auto* t = static_cast<Transfer*>(data);
  std::size_t len = std::min(size * n, t->upload_size - t->sent);
  if (len > 0) std::memcpy(buffer, t->upload + t->sent, len);
  t->sent += len;
  return len;
}

// libcurl sends a body again from the start when a reused connection turns
// out closed or a reply asks for it.
int OnSeek(void* data, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(data);
  // An offset equal to the size is allowed: the next read then returns 0. Anything beyond would
  // make the subtraction in OnRead wrap around.
  if (origin != SEEK_SET || offset < 0 || static_cast<std::size_t>(offset) > t->upload_size)
    return CURL_SEEKFUNC_FAIL;
  t->sent = static_cast<std::size_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// Runs when a new socket is made, not when a connection is reused. It therefore writes through to
// the Client's `_socket`, which outlives the try, and OnHeader still finds the socket on later
// requests.
int OnSocket(void* data, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) *static_cast<Transfer*>(data)->socket = socket;
  return CURL_SOCKOPT_OK;
}

// Returning 1 makes libcurl end with CURLE_ABORTED_BY_CALLBACK, which SendOnce reports as
// "stopped". libcurl also calls this while no data is moving, so a silent server does not hold up
// a stop.
int OnProgress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(data);
  return t->stop != nullptr && t->stop->load() ? 1 : 0;
}

// The exchange, for ULVSTORE_CURL_VERBOSE: what libcurl says and the
// headers both ways, with the signature and the session token left out.
int OnDebug(CURL*, curl_infotype type, char* data, std::size_t size, void*) {
  // Bodies and raw TLS data have types of their own and are not printed.
  if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT)
    return 0;
  const char* mark = type == CURLINFO_TEXT ? "* " : type == CURLINFO_HEADER_IN ? "< " : "> ";
  std::string text(data, size);
  std::size_t at = 0;
  // The headers sent can arrive as one block of many lines, so the block is split; otherwise the
  // test on the header name would see just the first line.
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A line without a colon, such as the status line, is compared whole and matches neither name.
    const std::string name = Lower(line.substr(0, line.find(':')));
    if (name == "authorization" || name == "x-amz-security-token")
      line = line.substr(0, line.find(':')) + ": (left out)";
    if (!line.empty()) std::fprintf(stderr, "%s%s\n", mark, line.c_str());
    at = end + 1;
  }
  return 0;
}

double SecondsSinceStart() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - g_started).count();
}

}  // namespace

// Makes one try. A reply, whatever its status, leaves `*transport_error` as it was, so the caller
// must pass it in empty; a failed transfer fills it. `*retryable` says if another try may help. A
// stop, an oversized reply and an exception from the stream are thrown instead, since no retry is
// wanted for them.
Response Client::SendOnce(const Request& r, std::string* transport_error, bool* retryable) {
  CURL* curl = static_cast<CURL*>(_curl);
  // Also clears every option, so a HEAD or an upload leaves nothing behind for the next request;
  // in return, all options must be set again below.
  curl_easy_reset(curl);  // keeps the open connections
  const Bounds& bounds = _config._bounds;
  std::string url = _config._endpoint + "/" + r._bucket;
  if (!r._key.empty()) url += "/" + UriEncode(r._key, true);
  std::string query;
  // The map yields names in sorted order. Slashes in values are escaped:
  // "list-type=2&prefix=a%2Fb". An empty value keeps its '=', as in "uploads=".
  for (const auto& [name, value] : r._query)
    query += (query.empty() ? "" : "&") + UriEncode(name, false) + "=" + UriEncode(value, false);
  if (!query.empty()) url += "?" + query;

  Response response;
  // `sent` starts at 0, so each try sends the body from its beginning.
  Transfer t{curl, &_socket, &response, r._upload, r._upload_size, 0, _stop, r._reply_limit,
             r._stream, false, nullptr};
  // Names the region and the service outright, so that libcurl need not work them out from the
  // host name, which a custom endpoint would not reveal.
  const std::string sigv4 = "aws:amz:" + _config._region + ":s3";
  // libcurl's request signing takes its key pair from the user name and password option.
  const std::string user = _config._access_key + ":" + _config._secret_key;
  curl_slist* headers = nullptr;
  // Gateways want the payload's hash. A request without a body of its own
  // hashes nothing; one with a body brings its hash among its headers.
  bool hashed = false;
  for (const std::string& h : r._headers) hashed = hashed || h.compare(0, 21, "x-amz-content-sha256:") == 0;
  // CompleteUpload has a body but brings no hash, so it goes out as UNSIGNED-PAYLOAD. Put and
  // UploadPart bring their own from BodyChecks.
  if (!hashed)
    headers = curl_slist_append(
        headers, r._upload_size == 0
                     ? "x-amz-content-sha256: "
                       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
                     : "x-amz-content-sha256: UNSIGNED-PAYLOAD");
  if (!_config._session_token.empty())
    headers =
        curl_slist_append(headers, ("x-amz-security-token: " + _config._session_token).c_str());
  // libcurl copies each line into the list, but does not copy the list itself, so it can be freed
  // only after the transfer.
  for (const std::string& h : r._headers) headers = curl_slist_append(headers, h.c_str());

  // libcurl writes here during the transfer. It starts out empty so that a failure without further
  // detail can be told apart below.
  char error_detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The path as given: a server must not see a key with dot segments folded.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_AWS_SIGV4, sigv4.c_str());
  curl_easy_setopt(curl, CURLOPT_USERPWD, user.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // Keeps libcurl from using signals for its timeouts, which would not go together with threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_detail);
  if (!_config._ca_bundle.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, _config._ca_bundle.c_str());
  if (_config._verbose) {
    curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, OnDebug);
  }
  // The smaller of the request's own limit and what is left of the deadline: with 60 s per
  // request, a deadline of 100 s and 70 s gone, the try gets 30 s.
  double budget = bounds._request_timeout;
  if (bounds._deadline > 0) budget = std::min(budget, bounds._deadline - SecondsSinceStart());
  // At least 1 ms, because libcurl reads 0 as no timeout and does not accept a negative one.
  const long budget_ms = std::max(1L, static_cast<long>(budget * 1000));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, budget_ms);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   std::min(budget_ms, static_cast<long>(bounds._connect_timeout * 1000)));
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, bounds._low_speed);
  // Whole seconds, rounded: 2.5 becomes 3. The minimum of 1 matters because 0 would switch the
  // check off.
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                   std::max(1L, static_cast<long>(bounds._stall_timeout + 0.5)));
  curl_easy_setopt(curl, CURLOPT_SOCKOPTFUNCTION, OnSocket);
  curl_easy_setopt(curl, CURLOPT_SOCKOPTDATA, &t);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  // Without this libcurl does not call OnProgress, and a stop would go unnoticed during a
  // transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  // Changing the method name alone would leave libcurl waiting for the body that Content-Length
  // announces.
  if (r._head) curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (!r._range.empty()) curl_easy_setopt(curl, CURLOPT_RANGE, r._range.c_str());
  const std::string method = r._method;
  if (method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    // Announces the length up front; for CreateBucket it is 0.
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r._upload_size));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(curl, CURLOPT_READDATA, &t);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &t);
  } else if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r._upload_size));
    // libcurl reads from this pointer during the transfer and does not copy it. Null would make it
    // ask a read callback for the body, so a POST without one, such as BeginUpload's, passes "".
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, r._upload != nullptr ? r._upload : "");
  } else if (method != "GET") {
    // Reached for HEAD and DELETE.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, r._method);
  }
  // Counts tries, so a request repeated twice adds three.
  ++_requests;
  // A failed try may already have streamed part of the object, and the next one begins again at
  // its first byte. The caller gets the chance to drop what it holds.
  if (r._restart != nullptr) (*r._restart)();
  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  // Comes before the check of `code`, which would otherwise report a write error in place of the
  // caller's own exception.
  if (t.failure) std::rethrow_exception(t.failure);
  if (code != CURLE_OK) {
    if (code == CURLE_ABORTED_BY_CALLBACK) throw ToolError{r._what + ": stopped"};
    if (t.overflow)
      throw ToolError{r._what + ": the server's reply is longer than " +
                      std::to_string(r._reply_limit) + " bytes (" + _config._endpoint + ")"};
    *transport_error = curl_easy_strerror(code);
    if (error_detail[0] != 0 && *transport_error != error_detail)
      *transport_error += std::string(": ") + error_detail;
    *transport_error += " (" + _config._endpoint + ")";
    *retryable = code == CURLE_COULDNT_CONNECT || code == CURLE_OPERATION_TIMEDOUT ||
                 code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
                 code == CURLE_GOT_NOTHING || code == CURLE_PARTIAL_FILE ||
                 code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_SSL_CONNECT_ERROR ||
                 code == CURLE_SEND_FAIL_REWIND || code == CURLE_HTTP2 ||
                 code == CURLE_HTTP2_STREAM;
    // What came of the body may be incomplete; Send uses the error text and not this response.
    return response;
  }
  // Server errors and 429 may pass and are tried again. Other statuses, such as 403 or 404, go
  // back as ordinary replies for the operation to judge.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response._status);
  *retryable = response._status >= 500 || response._status == 429 ||
               // A body that the server found changed on the way: sent again.
               (response._status == 400 &&
                (response._body.find("<Code>BadDigest</Code>") != std::string::npos ||
                 response._body.find("<Code>XAmzContentSHA256Mismatch</Code>") !=
                     std::string::npos));
  return response;
}

// Returns the first reply that is not worth retrying, which may still be a refusal, so each
// operation has to check the status.
Response Client::Send(const Request& r) {
  const Bounds& bounds = _config._bounds;
  // The pause doubles up to the maximum: starting at 1 s with a maximum of 5 s it runs 1, 2, 4, 5,
  // 5.
  double backoff = bounds._first_backoff;
  for (int attempt = 1;; ++attempt) {
    // Checked before each try, the first included, so nothing is sent once the deadline has
    // passed.
    if (bounds._deadline > 0 && SecondsSinceStart() >= bounds._deadline)
      throw ToolError{r._what + ": the command's deadline of " + Seconds(bounds._deadline) +
                      " passed (" + _config._endpoint + ")"};
    std::string transport_error;
    bool retryable = false;
    Response response = SendOnce(r, &transport_error, &retryable);
    if (!retryable) {
      if (!transport_error.empty()) throw ToolError{r._what + ": " + transport_error};
      return response;
    }
    // Gives up at once if the pause would reach the deadline: at 58 s of 60 with a pause of 4 s,
    // 62 >= 60 ends it without waiting.
    const bool late = bounds._deadline > 0 && SecondsSinceStart() + backoff >= bounds._deadline;
    // With three tries, attempts 1 and 2 are followed by a pause and attempt 3 throws.
    if (attempt >= bounds._tries || late) {
      throw ToolError{r._what + ": " +
                      (transport_error.empty() ? ServerError(response) + " (" + _config._endpoint + ")"
                                               : transport_error) +
                      (late ? " (the command's deadline of " + Seconds(bounds._deadline) +
                                  " passed after " + std::to_string(attempt) + " tries)"
                            : " (gave up after " + std::to_string(attempt) + " tries)")};
    }
    Pause(backoff, _stop);
    // Pause does not tell whether it was cut short, so the flag is read again before the next try.
    if (_stop != nullptr && _stop->load()) throw ToolError{r._what + ": stopped"};
    backoff = std::min(backoff * 2, bounds._max_backoff);
  }
}

namespace {
// For messages only: the key is not encoded. Listings pass their prefix as the key.
std::string Name(const std::string& bucket, const std::string& key) {
  return "s3://" + bucket + (key.empty() ? "" : "/" + key);
}
// Redirects are not followed, so a 3xx status ends up here and its target, cut to 200 characters,
// is added to the message.
[[noreturn]] void Refused(const std::string& what, const Response& r, const std::string& endpoint) {
  std::string why = ServerError(r);
  if (r._status >= 300 && r._status < 400 && r._headers.count("location") != 0)
    why += " (redirected to " + r._headers.at("location").substr(0, 200) + ")";
  throw ToolError{what + ": " + why + " (" + endpoint + ")"};
}
}  // namespace

bool Client::Head(const std::string& bucket, const std::string& key, std::int64_t* size,
                  std::map<std::string, std::string>* metadata) {
  return Head(bucket, key, size, metadata, nullptr);
}

// Returns false for 404 alone and leaves the outputs untouched then; any other status but 200
// throws. Each output may be null.
bool Client::Head(const std::string& bucket, const std::string& key, std::int64_t* size,
                  std::map<std::string, std::string>* metadata, std::string* etag) {
  Request r;
  r._method = "HEAD";
  r._head = true;
  r._bucket = bucket;
  r._key = key;
  r._what = Name(bucket, key);
  Response response = Send(r);
  if (response._status == 404) return false;
  if (response._status != 200) Refused(r._what, response, _config._endpoint);
  if (size != nullptr) *size = std::atoll(response._headers["content-length"].c_str());
  if (etag != nullptr) *etag = Unquote(response._headers["etag"]);
  // "x-amz-meta-" has 11 characters, which are cut off. The names come back in lower case because
  // OnHeader stores them so: metadata put as "Foo" is found as "foo".
  if (metadata != nullptr) {
    metadata->clear();
    for (const auto& [name, value] : response._headers)
      if (name.compare(0, 11, "x-amz-meta-") == 0) (*metadata)[name.substr(11)] = value;
  }
  return true;
}

// Fetches page after page and calls `each` for every key under the prefix until it returns false.
// A page is parsed whole before its first object is handed over.
void Client::List(const std::string& bucket, const std::string& prefix,
                  const std::string& start_after,
                  const std::function<bool(const Object&)>& each) {
  // Starting from `start_after` makes the order check cover the first key too: it must come
  // strictly after.
  std::string token, last_key = start_after;
  std::set<std::string> tokens;
  int empty_pages = 0;
  for (;;) {
    Request r;
    r._bucket = bucket;
    r._what = Name(bucket, prefix);
    r._query["list-type"] = "2";
    r._query["prefix"] = prefix;
    // The token already carries the position, so `start_after` goes with the first page only.
    if (!token.empty()) r._query["continuation-token"] = token;
    else if (!start_after.empty()) r._query["start-after"] = start_after;
    Response response = Send(r);
    if (response._status != 200) Refused(r._what, response, _config._endpoint);
    bool truncated = false;
    // Cleared after use, so that a page without a new token is noticed below instead of the old
    // one being sent again.
    token.clear();
    std::vector<Object> page;
    // Items come in document order: each Key opens a new object, and the Size and ETag after it
    // fill in the last one opened.
    for (const auto& [path, text] : ParseXml(response._body, r._what + " (" + _config._endpoint + ")")) {
      if (path == "ListBucketResult/Contents/Key") page.push_back(Object{text, 0, ""});
      if (path == "ListBucketResult/Contents/Size" && !page.empty())
        page.back()._size = std::atoll(text.c_str());
      if (path == "ListBucketResult/Contents/ETag" && !page.empty())
        page.back()._etag = Unquote(text);
      if (path == "ListBucketResult/IsTruncated") truncated = text == "true";
      if (path == "ListBucketResult/NextContinuationToken") token = text;
    }
    for (const Object& o : page) {
      // Keys come in ascending order: one that does not is a server's fault
      // that would otherwise let a listing go round for ever.
      if (!last_key.empty() && o._key <= last_key)
        throw ToolError{r._what + ": the listing went back from '" + last_key.substr(0, 200) +
                        "' to '" + o._key.substr(0, 200) + "' (" + _config._endpoint + ")"};
      // Recorded before the prefix test, so that skipped keys count for the order check as well.
      last_key = o._key;
      if (o._key.compare(0, prefix.size(), prefix) != 0) continue;  // not asked for
      if (!each(o)) return;
    }
    if (!truncated) break;
    if (token.empty())
      throw ToolError{r._what + ": a truncated listing without a continuation (" +
                      _config._endpoint + ")"};
    // Empty pages are allowed, but not without end.
    empty_pages = page.empty() ? empty_pages + 1 : 0;
    // Twenty thousand pages are some twenty million objects: more than any
    // archive this tool makes, and a bound on a server that never ends.
    if (tokens.size() >= 20000)
      throw ToolError{r._what + ": the listing goes on past 20000 pages (" + _config._endpoint +
                      ")"};
    // The set holds all tokens seen so far, so a cycle over several pages is caught and not just
    // an immediate repeat. The other test stops at the 101st empty page in a row.
    if (!tokens.insert(token).second || empty_pages > 100)
      throw ToolError{r._what + ": the listing repeats itself (continuation token '" +
                      token.substr(0, 100) + "' again) (" + _config._endpoint + ")"};
  }
}

// Holds the whole listing in memory; the other form hands objects over one by one.
std::vector<Object> Client::List(const std::string& bucket, const std::string& prefix) {
  std::vector<Object> out;
  List(bucket, prefix, "", [&](const Object& o) {
    out.push_back(o);
    return true;
  });
  return out;
}

// Returns exactly `length` bytes or throws. An `etag`, given without quotes as Head returns it,
// ties the read to one version of the object.
std::string Client::GetRange(const std::string& bucket, const std::string& key, std::int64_t first,
                             std::int64_t length, const std::string& etag) {
  // An empty range cannot be written: 0 bytes at 10 would come out as "10-9".
  if (length <= 0) return "";
  Request r;
  r._bucket = bucket;
  r._key = key;
  r._what = Name(bucket, key);
  // Both ends are inclusive: 50 bytes at 100 are "100-149".
  r._range = std::to_string(first) + "-" + std::to_string(first + length - 1);
  if (!etag.empty()) r._headers.push_back("If-Match: \"" + etag + "\"");
  // Never more than the range: a server that sends more (or ignores the
  // range and sends a larger object) fails here.
  r._reply_limit = static_cast<std::size_t>(length);
  Response response = Send(r);
  if (response._status == 412)
    throw ToolError{r._what + ": changed while being read (" + _config._endpoint + ")"};
  // A 200 carries the object from its start. That is the wrong place unless `first` is 0, where it
  // is accepted if the length fits.
  if (response._status == 200 && first != 0)
    throw ToolError{r._what + ": the server ignored the range asked for (" + _config._endpoint +
                    ")"};
  if (response._status != 206 && response._status != 200)
    Refused(r._what, response, _config._endpoint);
  // A range that runs past the end of the object comes back shorter and is refused here.
  if (static_cast<std::int64_t>(response._body.size()) != length)
    throw ToolError{r._what + ": asked for " + std::to_string(length) + " bytes at " +
                    std::to_string(first) + ", got " + std::to_string(response._body.size()) +
                    " (" + _config._endpoint + ")"};
  // The move is needed because a member of a local object would otherwise be copied.
  return std::move(response._body);
}

// Streams a whole object. `each` may see bytes of a try that later fails; `restart` runs before
// every try, the first included, and must discard them. The metadata is filled in only after the
// body is complete.
void Client::Get(const std::string& bucket, const std::string& key,
                 const std::function<void(const char* data, std::size_t size)>& each,
                 const std::function<void()>& restart,
                 std::map<std::string, std::string>* metadata) {
  Request r;
  r._bucket = bucket;
  r._key = key;
  r._what = Name(bucket, key);
  r._stream = &each;
  r._restart = &restart;
  Response response = Send(r);
  if (response._status != 200) Refused(r._what, response, _config._endpoint);
  if (metadata != nullptr) {
    metadata->clear();
    for (const auto& [name, value] : response._headers)
      if (name.compare(0, 11, "x-amz-meta-") == 0) (*metadata)[name.substr(11)] = value;
  }
}

namespace {
// For a multipart upload these headers go with BeginUpload, not with the parts or the completion.
std::vector<std::string> MetadataHeaders(const std::map<std::string, std::string>& metadata) {
  std::vector<std::string> out;
  for (const auto& [name, value] : metadata) out.push_back("x-amz-meta-" + name + ": " + value);
  out.push_back("Content-Type: application/octet-stream");
  return out;
}
}  // namespace

// Returns the MD5 computed here, in hex. The body is referenced and not copied, so it must not
// change during the call.
std::string Client::Put(const std::string& bucket, const std::string& key, const std::string& body,
                        const std::map<std::string, std::string>& metadata) {
  Request r;
  r._method = "PUT";
  r._bucket = bucket;
  r._key = key;
  r._what = Name(bucket, key);
  r._headers = MetadataHeaders(metadata);
  std::string md5;
  for (std::string& h : BodyChecks(body.data(), body.size(), &md5)) r._headers.push_back(h);
  r._upload = body.data();
  r._upload_size = body.size();
  Response response = Send(r);
  if (response._status != 200) Refused(r._what, response, _config._endpoint);
  const std::string etag = Unquote(response._headers["etag"]);
  // A reply without an ETag is accepted. On a mismatch the object has already been stored, and
  // throwing does not remove it.
  if (!etag.empty() && etag != md5)
    throw ToolError{r._what + ": stored as ETag " + etag.substr(0, 80) + ", not the MD5 " + md5 +
                    " of the bytes sent (" + _config._endpoint + ")"};
  return md5;
}

void Client::CreateBucket(const std::string& bucket) {
  Request r;
  r._method = "PUT";
  r._bucket = bucket;
  r._what = Name(bucket, "");
  Response response = Send(r);
  // 409 is the answer for a bucket that already exists, so asking again does no harm.
  if (response._status != 200 && response._status != 409)
    Refused(r._what, response, _config._endpoint);
}

void Client::Delete(const std::string& bucket, const std::string& key) {
  Request r;
  r._method = "DELETE";
  r._bucket = bucket;
  r._key = key;
  r._what = Name(bucket, key);
  Response response = Send(r);
  // 404 counts as done, which also covers a retry whose first try deleted the object but lost its
  // reply.
  if (response._status != 204 && response._status != 200 && response._status != 404)
    Refused(r._what, response, _config._endpoint);
}

// Starts a multipart upload and returns the id that UploadPart, CompleteUpload and AbortUpload
// need. Until it is completed or aborted it shows up in PendingUploads.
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
  if (response._status != 200) Refused(r._what, response, _config._endpoint);
  for (const auto& [path, text] : ParseXml(response._body, r._what + " (" + _config._endpoint + ")"))
    if (path == "InitiateMultipartUploadResult/UploadId" && !text.empty()) return text;
  // An empty id counts as none, since the later calls could not name the upload with it.
  throw ToolError{r._what + ": no upload id in the server's reply (" + _config._endpoint + ")"};
}

// Returns the ETag just as the server sent it, quotes included, because CompleteUpload copies it
// into its request unchanged.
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
  std::string md5;
  r._headers = BodyChecks(data, size, &md5);
  r._upload = data;
  r._upload_size = size;
  Response response = Send(r);
  if (response._status != 200) Refused(r._what, response, _config._endpoint);
  std::string etag = response._headers["etag"];
  // Required here, unlike in Put: the upload cannot be completed without it.
  if (etag.empty())
    throw ToolError{r._what + ": no ETag in the server's reply (" + _config._endpoint + ")"};
  if (Unquote(etag) != md5)
    throw ToolError{r._what + ": stored as ETag " + etag.substr(0, 80) + ", not the MD5 " + md5 +
                    " of the bytes sent (" + _config._endpoint + ")"};
  return etag;
}

// The place in `etags` gives the part number, so etags[0] belongs to part 1. The list must be in
// part order and without gaps.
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
  if (response._status != 200) Refused(r._what, response, _config._endpoint);
  // The reply can be 200 and still carry an error, sent once the parts were joined.
  for (const auto& [path, text] : ParseXml(response._body, r._what + " (" + _config._endpoint + ")"))
    if (path == "Error/Code") throw ToolError{r._what + ": " + text + " (" + _config._endpoint + ")"};
}

// Drops an upload that will not be completed. An id that the server no longer knows, answered with
// 404, counts as done.
void Client::AbortUpload(const std::string& bucket, const std::string& key,
                         const std::string& upload_id) {
  Request r;
  r._method = "DELETE";
  r._bucket = bucket;
  r._key = key;
  r._what = Name(bucket, key);
  r._query["uploadId"] = upload_id;
  Response response = Send(r);
  if (response._status != 204 && response._status != 200 && response._status != 404)
    Refused(r._what, response, _config._endpoint);
}

// Lists multipart uploads begun and not finished, page by page. A position is a pair of key and
// upload id, because one key can have several uploads open.
std::vector<PendingUpload> Client::PendingUploads(const std::string& bucket,
                                                  const std::string& prefix) {
  std::vector<PendingUpload> out;
  std::string key_marker, id_marker;
  std::set<std::pair<std::string, std::string>> seen;
  for (;;) {
    Request r;
    r._bucket = bucket;
    r._what = Name(bucket, prefix);
    r._query["uploads"] = "";
    r._query["prefix"] = prefix;
    if (!key_marker.empty()) r._query["key-marker"] = key_marker;
    if (!id_marker.empty()) r._query["upload-id-marker"] = id_marker;
    Response response = Send(r);
    if (response._status != 200) Refused(r._what, response, _config._endpoint);
    bool truncated = false;
    // Marks where this page begins, so that an UploadId is not written into an entry of the page
    // before.
    std::size_t before = out.size();
    // Cleared so that markers missing from this reply are not replaced by the last ones.
    key_marker.clear();
    id_marker.clear();
    for (const auto& [path, text] : ParseXml(response._body, r._what + " (" + _config._endpoint + ")")) {
      if (path == "ListMultipartUploadsResult/Upload/Key") out.push_back(PendingUpload{text, ""});
      if (path == "ListMultipartUploadsResult/Upload/UploadId" && out.size() > before)
        out.back()._upload_id = text;
      if (path == "ListMultipartUploadsResult/IsTruncated") truncated = text == "true";
      if (path == "ListMultipartUploadsResult/NextKeyMarker") key_marker = text;
      if (path == "ListMultipartUploadsResult/NextUploadIdMarker") id_marker = text;
    }
    if (!truncated) break;
    // A further page must bring new entries, a next key and a pair of markers not seen before;
    // otherwise the loop might not end.
    if (out.size() == before || key_marker.empty() || !seen.emplace(key_marker, id_marker).second)
      throw ToolError{r._what + ": the listing of unfinished uploads repeats itself (" +
                      _config._endpoint + ")"};
  }
  return out;
}

}  // namespace s3
}  // namespace ulvstore
