// A small S3 client over libcurl: path-style requests signed with SigV4 by
// libcurl, listings parsed with expat, retries with backoff. Configured as
// the usual S3 tools are: endpoint, region and credentials from the
// environment or the shared credentials file.
#ifndef KORVETH_TOOLS_ULVSTORE_S3_H
#define KORVETH_TOOLS_ULVSTORE_S3_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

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
// Throws ToolError (usage) for anything but s3://BUCKET[/PREFIX].
Location ParseUrl(const std::string& text);

struct Config {
  std::string _endpoint;  // "http://127.0.0.1:7480"; no trailing slash
  std::string _region = "us-east-1";
  std::string _access_key, _secret_key, _session_token;
  int _attempts = 6;             // tries of one request before giving up
  double _first_backoff = 0.25;  // seconds before the second try, doubling
  double _max_backoff = 4;       // the longest wait between tries
  long _connect_timeout_ms = 5000;
  long _stall_seconds = 30;  // a transfer slower than 1 byte/s for this long is a timeout
};
// The endpoint that --endpoint-url names; it wins over AWS_ENDPOINT_URL.
void SetEndpointUrl(const std::string& url);

// The configuration from the environment: the endpoint of SetEndpointUrl,
// else AWS_ENDPOINT_URL, AWS_REGION or
// AWS_DEFAULT_REGION, AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY (and
// AWS_SESSION_TOKEN), else the profile AWS_PROFILE (default "default") of
// the shared credentials file (AWS_SHARED_CREDENTIALS_FILE, else
// ~/.aws/credentials). Without an endpoint: the region's public one.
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
  // Every object whose key starts with `prefix`, in key order.
  std::vector<Object> List(const std::string& bucket, const std::string& prefix);
  // Bytes [first, first + length) of the object; throws unless all of them came.
  std::string GetRange(const std::string& bucket, const std::string& key, std::int64_t first,
                       std::int64_t length);
  // One request: stores `body` under `key` with `metadata`.
  void Put(const std::string& bucket, const std::string& key, const std::string& body,
           const std::map<std::string, std::string>& metadata);
  void CreateBucket(const std::string& bucket);
  void Delete(const std::string& bucket, const std::string& key);

  // Multipart upload: Begin returns the upload id; parts are numbered from 1.
  std::string BeginUpload(const std::string& bucket, const std::string& key,
                          const std::map<std::string, std::string>& metadata);
  // The part's ETag.
  std::string UploadPart(const std::string& bucket, const std::string& key,
                         const std::string& upload_id, int number, const char* data,
                         std::size_t size);
  void CompleteUpload(const std::string& bucket, const std::string& key,
                      const std::string& upload_id, const std::vector<std::string>& etags);
  void AbortUpload(const std::string& bucket, const std::string& key, const std::string& upload_id);
  std::vector<PendingUpload> PendingUploads(const std::string& bucket, const std::string& prefix);

  // Requests sent, retries included (for the benchmarks).
  std::int64_t requests() const { return _requests; }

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

// URI-encodes `text` as SigV4 wants it: unreserved characters kept, '/'
// kept only when `keep_slash`.
std::string UriEncode(const std::string& text, bool keep_slash);

}  // namespace s3
}  // namespace ulvstore

#endif  // KORVETH_TOOLS_ULVSTORE_S3_H
