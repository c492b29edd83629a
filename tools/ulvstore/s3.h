// A small S3 client over libcurl: path-style requests signed with SigV4 by
// libcurl, listings parsed with expat, retries with backoff. Configured as
// the usual S3 tools are: endpoint, region and credentials from the
// environment, the shared config and credentials files. Every request is
// bounded (connect timeout, low-speed limit, a deadline per try and one for
// the whole command) and every reply is read into a buffer of a bounded size.
#ifndef KORVETH_TOOLS_ULVSTORE_S3_H
#define KORVETH_TOOLS_ULVSTORE_S3_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace ulvstore {
namespace s3 {

// "s3://BUCKET/PREFIX", split. The prefix has no slash at either end.
struct Location {
  std::string _bucket, _prefix;
  std::string Url() const;
  // The full key of `name` under the prefix.
  std::string Key(const std::string& name) const;
};
bool IsUrl(const std::string& text);
// Throws ToolError (usage) for anything but s3://BUCKET[/PREFIX], and for
// a prefix with empty, "." or ".." parts (servers and libcurl would fold
// them, storing under another prefix than the one named).
Location ParseUrl(const std::string& text);

// The bounds of every request, with their defaults.
struct Bounds {
  int _tries = 6;                 // tries of one request before giving up
  double _first_backoff = 0.25;   // seconds before the second try, doubling
  double _max_backoff = 4;        // the longest wait between tries
  double _connect_timeout = 10;   // seconds to make a connection
  double _stall_timeout = 30;     // seconds below _low_speed bytes/s end a try
  long _low_speed = 1024;         // bytes per second
  double _request_timeout = 600;  // seconds for one try of one request, whole
  double _deadline = 0;           // seconds for the whole command; 0: none
};

struct Config {
  std::string _endpoint;  // "http://127.0.0.1:7480"; no trailing slash
  std::string _region = "us-east-1";
  std::string _access_key, _secret_key, _session_token;
  std::string _ca_bundle;  // CA certificates for TLS; "" for the system's
  bool _verbose = false;   // the exchange on standard error, secrets left out
  Bounds _bounds;
};

// The S3 options of the command line (--endpoint-url, --ca-bundle, the
// bounds), added to `app` and inherited by its commands.
void AddOptions(CLI::App& app);
// The endpoint that --endpoint-url names; it wins over AWS_ENDPOINT_URL.
void SetEndpointUrl(const std::string& url);

// The configuration from the command line and the environment: the
// endpoint of --endpoint-url, else AWS_ENDPOINT_URL, else `endpoint_url` of
// the profile in the shared config file (AWS_CONFIG_FILE, else
// ~/.aws/config), else the region's public one; the region of AWS_REGION or
// AWS_DEFAULT_REGION, else the profile's `region`, else us-east-1;
// AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (and AWS_SESSION_TOKEN),
// else the profile AWS_PROFILE (default "default") of the shared
// credentials file (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials);
// the CA bundle of --ca-bundle, else AWS_CA_BUNDLE, CURL_CA_BUNDLE or
// SSL_CERT_FILE; verbose when ULVSTORE_CURL_VERBOSE is set.
// Throws ToolError when no credentials are found.
Config ConfigFromEnvironment();

// One object of a listing.
struct Object {
  std::string _key;
  std::int64_t _size = 0;
  std::string _etag;
};

// An upload left unfinished by a run that was stopped.
struct PendingUpload {
  std::string _key, _upload_id;
};

struct Response {
  long _status = 0;
  std::map<std::string, std::string> _headers;  // names in lower case
  std::string _body;
};

// Every call blocks, retries 5xx answers, 429, timeouts and failed
// connections with backoff, and throws ToolError naming the object and the
// server's error (or the transport's) when it gives up or is refused.
// One object per thread.
class Client {
 public:
  explicit Client(Config config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // When set and true, a transfer in progress is abandoned (ToolError).
  void SetStop(const std::atomic<bool>* stop) { _stop = stop; }

  // The object's size and user metadata (names without "x-amz-meta-"), or
  // false when there is no such object.
  bool Head(const std::string& bucket, const std::string& key, std::int64_t* size,
            std::map<std::string, std::string>* metadata);
  // As Head, with the object's ETag (quotes removed).
  bool Head(const std::string& bucket, const std::string& key, std::int64_t* size,
            std::map<std::string, std::string>* metadata, std::string* etag);
  // Every object whose key starts with `prefix` and sorts after
  // `start_after` ("" for all), in key order, handed to `each` until it
  // returns false. Throws for a listing that repeats a continuation token
  // or whose keys do not ascend.
  void List(const std::string& bucket, const std::string& prefix, const std::string& start_after,
            const std::function<bool(const Object&)>& each);
  std::vector<Object> List(const std::string& bucket, const std::string& prefix);
  // Bytes [first, first + length) of the object; throws unless all of them
  // came. With `etag`, only of the object of that ETag (a replaced object
  // fails with "changed while being read").
  std::string GetRange(const std::string& bucket, const std::string& key, std::int64_t first,
                       std::int64_t length, const std::string& etag = "");
  // The whole object, handed to `each` piece by piece as it arrives;
  // `restart` is called before each try (a retry starts from the first byte).
  // `metadata`, when given, gets the object's user metadata as Head gives it.
  void Get(const std::string& bucket, const std::string& key,
           const std::function<void(const char* data, std::size_t size)>& each,
           const std::function<void()>& restart,
           std::map<std::string, std::string>* metadata = nullptr);
  // One request: stores `body` under `key` with `metadata`. The body goes
  // with its MD5 and SHA-256, which the server checks; returns the ETag.
  std::string Put(const std::string& bucket, const std::string& key, const std::string& body,
                  const std::map<std::string, std::string>& metadata);
  void CreateBucket(const std::string& bucket);
  void Delete(const std::string& bucket, const std::string& key);

  // Multipart upload: Begin returns the upload id; parts are numbered from 1.
  std::string BeginUpload(const std::string& bucket, const std::string& key,
                          const std::map<std::string, std::string>& metadata);
  // The part's ETag, checked to be the MD5 of the part (sent with it).
  std::string UploadPart(const std::string& bucket, const std::string& key,
                         const std::string& upload_id, int number, const char* data,
                         std::size_t size);
  void CompleteUpload(const std::string& bucket, const std::string& key,
                      const std::string& upload_id, const std::vector<std::string>& etags);
  void AbortUpload(const std::string& bucket, const std::string& key, const std::string& upload_id);
  std::vector<PendingUpload> PendingUploads(const std::string& bucket, const std::string& prefix);

  // Requests sent, retries included (for the benchmarks).
  std::int64_t requests() const { return _requests; }
  const Config& config() const { return _config; }

 private:
  struct Request;
  Response Send(const Request& request);
  Response SendOnce(const Request& request, std::string* transport_error, bool* retryable);

  Config _config;
  void* _curl = nullptr;
  int _socket = -1;  // of the open connection
  const std::atomic<bool>* _stop = nullptr;
  std::int64_t _requests = 0;
};

// The hex MD5 of `size` bytes at `data`.
std::string Md5Hex(const char* data, std::size_t size);
// The ETag S3 gives a multipart object of parts with these hex MD5s.
std::string MultipartEtag(const std::vector<std::string>& part_md5s);

// URI-encodes `text` as SigV4 wants it: unreserved characters kept, '/'
// kept only when `keep_slash`.
std::string UriEncode(const std::string& text, bool keep_slash);

}  // namespace s3
}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_S3_H
