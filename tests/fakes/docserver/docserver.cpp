/*
 * An in-process document server: five gRPC tree services and an HTTP or HTTPS side with discovery,
 * token endpoints and an S3-like gateway, all working on the same in-memory maps. Each gRPC
 * handler records its call, checks the bearer token, then takes the one mutex to touch the tree.
 * Changes from RPCs, gateway uploads and ServerCreateFile end in broadcast, which queues an event
 * for each matching open change stream. HTTP requests go from the accept thread to a thread per
 * connection. The public methods at the end seed and inspect the same state under the same mutex.
 */
#include "tests/fakes/docserver/docserver.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <grpcpp/grpcpp.h>

#include "tree/tree.grpc.pb.h"

namespace tulvo::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Writes two lower-case digits per byte, high half first, so byte 0x0a gives "0a". The signature
// check compares this text directly, so the case matters.
std::string hex(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}
std::string sha256Hex(std::string_view s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  return hex(md, sizeof md);
}
std::string md5Hex(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  return hex(md, n);
}
// Returns the 32 raw bytes and not hex, because checkSignature feeds each result back in as the
// key of the next step.
std::string hmac(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}
// Trims the ends and folds each run of spaces into one, as Signature V4 wants header values: " a
// b " becomes "a b". Tabs inside the value stay.
std::string collapse(const std::string& in) {
  std::string s = trim(in), out;
  for (char c : s) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return out;
}
// The value of one hex digit in either case, or -1 for another character, which unescape uses to
// leave a malformed escape as it is.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
// Decodes percent escapes only: "a%20b" becomes "a b", while "100%" or "%zz" passes through
// unchanged. A '+' is left alone; form turns it into a space itself.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexval(s[i + 1]) >= 0 && hexval(s[i + 2]) >= 0) {
      out += static_cast<char>(hexval(s[i + 1]) * 16 + hexval(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}
// "a/b/c" gives "a/b", and "a" gives the empty string, which stands for the root and ends the loop
// in ensureParents.
std::string parentOf(const std::string& p) {
  auto i = p.rfind('/');
  return i == std::string::npos ? "" : p.substr(0, i);
}
// True for root itself and what lies under it; an empty root covers everything. The added slash
// keeps "docs2/x" from counting as below "docs".
bool below(const std::string& p, const std::string& root) {
  return root.empty() || p == root || p.starts_with(root + "/");
}

// A self-signed EC certificate valid for localhost and 127.0.0.1.
bool makeCert(std::string& certPem, std::string& keyPem) {
  // A fresh key pair for each server, so certificates of two instances differ and a client has to
  // be given the one from CertPEM.
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) return false;
  X509* x = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows the extensions
  // added below.
  X509_set_version(x, 2);
  // The mask keeps the low 31 bits of the clock, so the serial cannot turn negative where long has
  // 32 bits.
  ASN1_INTEGER_set(X509_get_serialNumber(x), static_cast<long>(std::chrono::system_clock::now().time_since_epoch().count() & 0x7fffffff));
  // Valid from an hour ago until a day ahead, so a small difference between clocks does not make
  // the certificate look not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer and subject are the same name and the key signs itself below, so the certificate can
  // serve as its own root. The CA and keyCertSign extensions go with that use.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  // The alternative names matter most: clients match the host against them, and an address needs
  // an IP entry, not a DNS one.
  for (auto [nid, val] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"}, std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                          std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, val);
    if (!ext) return false;
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes after the last extension, because the signature covers them; an extension added
  // later would break it.
  if (!X509_sign(x, key, EVP_sha256())) return false;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* data = nullptr;
  // data points into memory owned by the BIO, so the text has to be copied out before BIO_free.
  long n = BIO_get_mem_data(b, &data);
  certPem.assign(data, n);
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  n = BIO_get_mem_data(b, &data);
  keyPem.assign(data, n);
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return true;
}

// Packs the error as JSON into the gRPC status message, so a client can read the HTTP-like code
// next to the gRPC one: a missing node gives NOT_FOUND with "code":404 in the text.
grpc::Status rpcStatus(grpc::StatusCode code, int http, const std::string& id, const std::string& detail, const std::string& status) {
  std::string msg = "{\"id\":\"" + id + "\",\"code\":" + std::to_string(http) + ",\"detail\":\"" + detail + "\",\"status\":\"" + status + "\"}";
  return grpc::Status(code, msg);
}

}  // namespace

// The five services live in one object so that they share the tree, the tokens and the records. mu
// guards the fields from tokens down to subs, and also conns and socks; the certificate, the ports
// and startError are set in the constructor and read without it.
struct DocServer::Impl final : public ::tree::NodeProvider::Service,
                               public ::tree::NodeProviderStreamer::Service,
                               public ::tree::NodeReceiver::Service,
                               public ::tree::NodeReceiverStream::Service,
                               public ::tree::NodeChangesStreamer::Service {
  DocServerOptions opts;
  std::string certPem, keyPem, startError;

  mutable std::mutex mu;
  // Notified when a call is recorded, an event is queued, or a stream opens, ends or is dropped.
  // Both StreamChanges and WaitUntil wait on it.
  mutable std::condition_variable cv;
  // The values accepted as a bearer in gRPC metadata and as the access key of a gateway signature.
  // It starts with the options' tokens and grows through AcceptToken and issueTokens.
  std::set<std::string> tokens;
  std::vector<std::string> issued;
  // When set, this status and body replace the normal discovery answer, so a test can serve an
  // error or other content.
  std::optional<std::pair<int, std::string>> discovery;
  // Keyed by full path without a leading slash, as ensureParents and the gateway keys form it.
  // File contents are in objects under the same key; folders have no entry there.
  std::map<std::string, ::tree::Node> nodes;
  std::map<std::string, std::string> objects;
  std::vector<::tree::NodeChangeEvent> broadcasts;
  std::vector<HttpRecord> httpRecords;
  // Only ever appended to. The stream handlers rely on that: they keep an index into it while
  // other calls add records.
  std::vector<GrpcRecord> grpcRecords;
  int issuedCount = 0;
  uint64_t uuidSeq = 0;

  // One open StreamChanges call. broadcast fills the queue, the handler's own thread empties it,
  // and dropped tells that thread to end the call.
  struct Subscriber {
    std::string root;
    std::deque<::tree::NodeChangeEvent> queue;
    bool dropped = false;
  };
  std::vector<std::shared_ptr<Subscriber>> subs;

  // HTTPS side.
  asio::io_context io;
  // Null when the options turn TLS off; serveConn then speaks plain HTTP on the same port.
  std::unique_ptr<asio::ssl::context> ssl;
  // Stays null if the constructor gives up before listening, and the destructor uses that to tell
  // whether there is an accept thread to join.
  std::unique_ptr<tcp::acceptor> acceptor;
  int httpPort = 0;
  // Atomic because the accept loop reads it without holding mu.
  std::atomic<bool> stopping{false};
  std::thread acceptThread;
  std::vector<std::thread> conns;
  // Kept next to the threads so that the destructor can shut the sockets down and so wake threads
  // blocked in a read.
  std::vector<std::shared_ptr<tcp::socket>> socks;

  std::unique_ptr<grpc::Server> grpcServer;
  int grpcPort = 0;

  // Start-up failures do not throw out of these steps but leave a text in startError and return
  // early. The destructor therefore has to cope with a null acceptor or grpcServer.
  explicit Impl(DocServerOptions o) : opts(std::move(o)) {
    for (const auto& t : opts.tokens) tokens.insert(t);
    if (!makeCert(certPem, keyPem)) {
      startError = "cannot make a test certificate";
      return;
    }
    // gRPC first: discovery announces its port.
    grpc::ServerBuilder b;
    std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
    if (opts.tls) {
      grpc::SslServerCredentialsOptions so;
      so.pem_key_cert_pairs.push_back({keyPem, certPem});
      creds = grpc::SslServerCredentials(so);
    }
    // With port 0 the system picks a free port. grpcPort gets the real number only once
    // BuildAndStart has run, and stays 0 if binding failed.
    b.AddListeningPort("127.0.0.1:" + std::to_string(opts.grpcPort), creds, &grpcPort);
    // The casts choose one of the five bases. Each has its own grpc::Service inside, so a plain
    // this would be ambiguous.
    b.RegisterService(static_cast<::tree::NodeProvider::Service*>(this));
    b.RegisterService(static_cast<::tree::NodeProviderStreamer::Service*>(this));
    b.RegisterService(static_cast<::tree::NodeReceiver::Service*>(this));
    b.RegisterService(static_cast<::tree::NodeReceiverStream::Service*>(this));
    b.RegisterService(static_cast<::tree::NodeChangesStreamer::Service*>(this));
    grpcServer = b.BuildAndStart();
    if (!grpcServer || grpcPort == 0) {
      startError = "the gRPC port does not listen";
      return;
    }
    if (opts.tls) {
      ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      ssl->use_certificate_chain(asio::buffer(certPem));
      ssl->use_private_key(asio::buffer(keyPem), asio::ssl::context::pem);
    }
    try {
      acceptor = std::make_unique<tcp::acceptor>(io, tcp::endpoint{asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(opts.httpPort)});
    } catch (const std::exception& e) {
      startError = std::string("the HTTPS port does not listen: ") + e.what();
      return;
    }
    // Asked back from the socket, because the options may have given 0 to get a free port.
    httpPort = acceptor->local_endpoint().port();
    // Started last, when the TLS context and both ports are set, since connection threads use them
    // without a lock.
    acceptThread = std::thread([this] { acceptLoop(); });
  }

  // The order matters: streams are told to end, the accept thread is stopped, then the connection
  // threads, and gRPC last. Each group of threads must be gone before the fields it uses are
  // destroyed.
  ~Impl() override {
    stopping = true;
    {
      std::lock_guard l(mu);
      for (auto& s : subs) s->dropped = true;
    }
    cv.notify_all();
    if (acceptor) {
      boost::system::error_code ec;
      {
        // The accept thread sits in a blocking accept. This throwaway connection wakes it, and it
        // then sees stopping and returns.
        tcp::socket wake(io);
        wake.connect({asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(httpPort)}, ec);
      }
      // Joined before conns is taken, so no new connection thread can be added after the swap.
      acceptThread.join();
      acceptor->close(ec);
      std::vector<std::thread> cs;
      {
        std::lock_guard l(mu);
        // The threads are moved out and joined without mu, because a connection thread may still
        // need mu to record its last request; joining under the lock would deadlock.
        cs.swap(conns);
        for (auto& s : socks) s->shutdown(tcp::socket::shutdown_both, ec);
      }
      for (auto& t : cs) t.join();
    }
    if (grpcServer) {
      // Calls still running after two seconds are cancelled, so a client that holds a stream open
      // cannot block the end of a test for good.
      grpcServer->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
      grpcServer->Wait();
    }
  }

  // ---- shared tree operations (under mu) ----

  std::string newUuid() { return "uuid-" + std::to_string(++uuidSeq); }

  // Walks up from the path and adds missing folders: for "a/b/c.txt" first "a/b", then "a". It
  // stops at the first ancestor present, whose own parents were made when it was entered. No event
  // is sent for these folders. The caller holds mu.
  void ensureParents(const std::string& path) {
    for (std::string p = parentOf(path); !p.empty(); p = parentOf(p)) {
      if (nodes.count(p)) break;
      ::tree::Node n;
      n.set_path(p);
      n.set_type(::tree::NodeType::COLLECTION);
      n.set_uuid(newUuid());
      nodes[p] = n;
    }
  }

  // The caller holds mu. The event goes into the history and to the subscribers whose root covers
  // its path; the target path counts if there is one, so a move is matched by where it ends and a
  // deletion by its source.
  void broadcast(::tree::NodeChangeEvent ev, const std::string& clientUuid) {
    // Names the client that caused the change, so that a watcher can recognise its own. Without a
    // client the metadata is left out.
    if (!clientUuid.empty()) (*ev.mutable_metadata())["X-Dovra-Client-Uuid"] = clientUuid;
    broadcasts.push_back(ev);
    const std::string& p = ev.has_target() ? ev.target().path() : ev.source().path();
    for (auto& s : subs)
      if (below(p, s->root)) s->queue.push_back(ev);
    cv.notify_all();
  }

  // Shared by gateway uploads and ServerCreateFile; the caller holds mu. An existing file keeps
  // its uuid and gives UPDATE_CONTENT, a new one gets a uuid and gives CREATE.
  void storeFile(const std::string& key, const std::string& content, const std::string& clientUuid) {
    ensureParents(key);
    auto it = nodes.find(key);
    bool existed = it != nodes.end();
    ::tree::Node n = existed ? it->second : ::tree::Node();
    n.set_path(key);
    n.set_type(::tree::NodeType::LEAF);
    if (n.uuid().empty()) n.set_uuid(newUuid());
    // While the upload runs the node is "temporary", as a real server shows it.
    n.set_etag("temporary");
    nodes[key] = n;
    objects[key] = content;
    // The same MD5 that the gateway returns for the object, so the etag in the tree and the one
    // from a PUT agree.
    n.set_etag(md5Hex(content));
    n.set_size(static_cast<int64_t>(content.size()));
    n.set_mtime(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    nodes[key] = n;
    ::tree::NodeChangeEvent ev;
    ev.set_type(existed ? ::tree::NodeChangeEvent::UPDATE_CONTENT : ::tree::NodeChangeEvent::CREATE);
    *ev.mutable_target() = n;
    broadcast(ev, clientUuid);
  }

  // ---- gRPC ----

  std::string record(const char* method, grpc::ServerContext* ctx, const google::protobuf::Message* req, size_t* index = nullptr) {
    GrpcRecord r;
    r.method = method;
    std::string client;
    for (const auto& [k, v] : ctx->client_metadata()) {
      r.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      if (std::string_view(k.data(), k.size()) == "x-dovra-client-uuid") client.assign(v.data(), v.size());
    }
    if (req) r.requests.push_back(req->ShortDebugString());
    std::lock_guard l(mu);
    grpcRecords.push_back(std::move(r));
    // Lets a streaming handler add each message it reads to this same record, so one stream stays
    // one call.
    if (index) *index = grpcRecords.size() - 1;
    cv.notify_all();
    return client;
  }
  // Locks mu for the token lookup and releases it on return. The mutex is not recursive, so
  // handlers must call this before they take the lock themselves.
  grpc::Status authorize(grpc::ServerContext* ctx) {
    auto it = ctx->client_metadata().find("x-dovra-bearer");
    std::lock_guard l(mu);
    if (it == ctx->client_metadata().end() || !tokens.count(std::string(it->second.data(), it->second.size())))
      return rpcStatus(grpc::StatusCode::UNAUTHENTICATED, 401, "auth", "invalid or missing token", "Unauthorized");
    return grpc::Status::OK;
  }
  static grpc::Status notFound(const std::string& p) {
    return rpcStatus(grpc::StatusCode::NOT_FOUND, 404, "not.found", "node not found: " + p, "Not Found");
  }

  grpc::Status ReadNode(grpc::ServerContext* ctx, const ::tree::ReadNodeRequest* req, ::tree::ReadNodeResponse* rsp) override {
    record("/tree.NodeProvider/ReadNode", ctx, req);
    if (auto st = authorize(ctx); !st.ok()) return st;
    std::lock_guard l(mu);
    auto it = nodes.find(req->node().path());
    if (it == nodes.end()) return notFound(req->node().path());
    rsp->set_success(true);
    *rsp->mutable_node() = it->second;
    // A folder reports the sum of what lies below it: with "a/x" of 3 bytes and "a/b/y" of 4, "a"
    // answers 7. Only the response gets the sum; the stored node is unchanged.
    if (it->second.type() == ::tree::NodeType::COLLECTION) {
      int64_t size = 0;
      for (const auto& [p, n] : nodes)
        if (p != it->first && below(p, it->first)) size += n.size();
      rsp->mutable_node()->set_size(size);
    }
    return grpc::Status::OK;
  }

  grpc::Status ListNodes(grpc::ServerContext* ctx, const ::tree::ListNodesRequest* req, grpc::ServerWriter<::tree::ListNodesResponse>* w) override {
    record("/tree.NodeProvider/ListNodes", ctx, req);
    if (auto st = authorize(ctx); !st.ok()) return st;
    std::vector<::tree::Node> out;
    {
      // Matches are copied under the lock and written after it is released, so a slow reader does
      // not hold up the other calls.
      std::lock_guard l(mu);
      const std::string& root = req->node().path();
      for (const auto& [p, n] : nodes) {
        if (p == root || !below(p, root)) continue;
        // For root "a" this keeps "a/b" and leaves out "a/b/c" unless the request is recursive. An
        // unknown root gives an empty list and OK, not an error.
        if (!req->recursive() && parentOf(p) != root) continue;
        out.push_back(n);
      }
    }
    for (const auto& n : out) {
      ::tree::ListNodesResponse r;
      *r.mutable_node() = n;
      if (!w->Write(r)) return grpc::Status::CANCELLED;
    }
    return grpc::Status::OK;
  }

  // The body shared by CreateNode and CreateNodeStream; the caller holds mu. Creating a path that
  // exists replaces the node but keeps its uuid if the request has none, and is announced as
  // UPDATE_META, not CREATE.
  grpc::Status createLocked(const ::tree::CreateNodeRequest& req, const std::string& client, ::tree::CreateNodeResponse* rsp) {
    ::tree::Node n = req.node();
    if (n.path().empty()) return rpcStatus(grpc::StatusCode::INVALID_ARGUMENT, 400, "bad.request", "empty path", "Bad Request");
    ensureParents(n.path());
    bool existed = nodes.count(n.path()) > 0;
    if (n.uuid().empty()) n.set_uuid(existed ? nodes[n.path()].uuid() : newUuid());
    if (n.type() == ::tree::NodeType::COLLECTION) n.set_etag("");
    nodes[n.path()] = n;
    *rsp->mutable_node() = n;
    ::tree::NodeChangeEvent ev;
    ev.set_type(existed ? ::tree::NodeChangeEvent::UPDATE_META : ::tree::NodeChangeEvent::CREATE);
    *ev.mutable_target() = n;
    broadcast(ev, client);
    return grpc::Status::OK;
  }

  grpc::Status CreateNode(grpc::ServerContext* ctx, const ::tree::CreateNodeRequest* req, ::tree::CreateNodeResponse* rsp) override {
    std::string client = record("/tree.NodeReceiver/CreateNode", ctx, req);
    if (auto st = authorize(ctx); !st.ok()) return st;
    std::lock_guard l(mu);
    return createLocked(*req, client, rsp);
  }

  grpc::Status UpdateNode(grpc::ServerContext* ctx, const ::tree::UpdateNodeRequest* req, ::tree::UpdateNodeResponse* rsp) override {
    std::string client = record("/tree.NodeReceiver/UpdateNode", ctx, req);
    if (auto st = authorize(ctx); !st.ok()) return st;
    std::lock_guard l(mu);
    const std::string from = req->from().path(), to = req->to().path();
    if (!nodes.count(from)) return notFound(from);
    ensureParents(to);
    // Paths are gathered first because the loop below erases and inserts in the same map, which
    // would upset an iteration over it.
    std::vector<std::string> moving;
    for (const auto& [p, n] : nodes)
      if (below(p, from)) moving.push_back(p);
    for (const auto& p : moving) {
      ::tree::Node n = nodes[p];
      nodes.erase(p);
      // Swaps the prefix and keeps the rest: moving "a/b" to "c" turns "a/b/x" into "c/x", and
      // "a/b" itself into "c".
      std::string np = to + p.substr(from.size());
      n.set_path(np);
      nodes[np] = n;
      // The contents follow the node, so the gateway serves the file under its new key. Folders
      // have no object and skip this.
      if (auto o = objects.find(p); o != objects.end()) {
        std::string c = o->second;
        objects.erase(o);
        objects[np] = c;
      }
    }
    ::tree::NodeChangeEvent ev;
    // One event stands for the whole subtree; watchers get no separate event for each child.
    ev.set_type(::tree::NodeChangeEvent::UPDATE_PATH);
    *ev.mutable_source() = req->from();
    ev.mutable_source()->set_path(from);
    *ev.mutable_target() = nodes[to];
    rsp->set_success(true);
    *rsp->mutable_node() = nodes[to];
    broadcast(ev, client);
    return grpc::Status::OK;
  }

  grpc::Status DeleteNode(grpc::ServerContext* ctx, const ::tree::DeleteNodeRequest* req, ::tree::DeleteNodeResponse* rsp) override {
    std::string client = record("/tree.NodeReceiver/DeleteNode", ctx, req);
    if (auto st = authorize(ctx); !st.ok()) return st;
    std::lock_guard l(mu);
    const std::string p = req->node().path();
    auto it = nodes.find(p);
    if (it == nodes.end()) return notFound(p);
    ::tree::NodeChangeEvent ev;
    // The event copies the node before the loops below erase it, since the iterator is no longer
    // valid afterwards. As in a move, a single event covers the subtree.
    ev.set_type(::tree::NodeChangeEvent::DELETE);
    *ev.mutable_source() = it->second;
    for (auto i = nodes.begin(); i != nodes.end();) i = below(i->first, p) ? nodes.erase(i) : std::next(i);
    for (auto i = objects.begin(); i != objects.end();) i = below(i->first, p) ? objects.erase(i) : std::next(i);
    rsp->set_success(true);
    broadcast(ev, client);
    return grpc::Status::OK;
  }

  grpc::Status CreateNodeStream(grpc::ServerContext* ctx,
                                grpc::ServerReaderWriter<::tree::CreateNodeResponse, ::tree::CreateNodeRequest>* s) override {
    size_t index = 0;
    std::string client = record("/tree.NodeReceiverStream/CreateNodeStream", ctx, nullptr, &index);
    if (auto st = authorize(ctx); !st.ok()) return st;
    ::tree::CreateNodeRequest req;
    while (s->Read(&req)) {
      ::tree::CreateNodeResponse rsp;
      {
        std::lock_guard l(mu);
        grpcRecords[index].requests.push_back(req.ShortDebugString());
        // A request that cannot be created, such as one with an empty path, ends the whole stream
        // with its error; nodes created earlier in the stream stay.
        if (auto st = createLocked(req, client, &rsp); !st.ok()) return st;
      }
      // Written outside the lock, so a client slow to read its answers does not block the server.
      if (!s->Write(rsp)) break;
    }
    return grpc::Status::OK;
  }

  grpc::Status ReadNodeStream(grpc::ServerContext* ctx,
                              grpc::ServerReaderWriter<::tree::ReadNodeResponse, ::tree::ReadNodeRequest>* s) override {
    size_t index = 0;
    record("/tree.NodeProviderStreamer/ReadNodeStream", ctx, nullptr, &index);
    if (auto st = authorize(ctx); !st.ok()) return st;
    ::tree::ReadNodeRequest req;
    while (s->Read(&req)) {
      ::tree::ReadNodeResponse rsp;
      {
        std::lock_guard l(mu);
        grpcRecords[index].requests.push_back(req.ShortDebugString());
        // A path not in the tree gets an answer with success left unset, and the stream goes on.
        // ReadNode instead fails the call with NOT_FOUND.
        if (auto it = nodes.find(req.node().path()); it != nodes.end()) {
          rsp.set_success(true);
          *rsp.mutable_node() = it->second;
        }
      }
      if (!s->Write(rsp)) break;
    }
    return grpc::Status::OK;
  }

  grpc::Status StreamChanges(grpc::ServerContext* ctx, const ::tree::StreamChangesRequest* req,
                             grpc::ServerWriter<::tree::NodeChangeEvent>* w) override {
    record("/tree.NodeChangesStreamer/StreamChanges", ctx, req);
    if (auto st = authorize(ctx); !st.ok()) return st;
    // Shared, because both this call and the subs list hold it while broadcast, DropStreams and
    // the destructor reach it through the list.
    auto sub = std::make_shared<Subscriber>();
    sub->root = req->rootpath();
    {
      std::lock_guard l(mu);
      // Events queue from here on. Earlier changes are not replayed, so a client that reconnects
      // has to find them by listing.
      subs.push_back(sub);
    }
    cv.notify_all();
    // Headers go out at once, so the client sees the stream open.
    w->SendInitialMetadata();
    grpc::Status end = grpc::Status::OK;
    for (;;) {
      std::unique_lock l(mu);
      // The wait is cut into 100 ms pieces because a cancelled call does not notify cv; it is
      // noticed at the next round.
      cv.wait_for(l, std::chrono::milliseconds(100), [&] { return sub->dropped || !sub->queue.empty() || ctx->IsCancelled(); });
      // Tested before the queue, so events still waiting when the stream is dropped are not
      // delivered.
      if (sub->dropped) {
        end = grpc::Status(grpc::StatusCode::UNAVAILABLE, "stream dropped by the server");
        break;
      }
      if (ctx->IsCancelled()) break;
      if (sub->queue.empty()) continue;
      auto ev = sub->queue.front();
      sub->queue.pop_front();
      // Released for the write, so broadcast can keep adding to the queue while a slow client
      // reads.
      l.unlock();
      if (!w->Write(ev)) break;
    }
    // The loop's own lock ended with its scope at the break, so mu can be taken again here.
    // Removing the subscriber and notifying lets a test that waits for the stream to end go on.
    std::lock_guard l(mu);
    subs.erase(std::remove(subs.begin(), subs.end(), sub), subs.end());
    cv.notify_all();
    return end;
  }

  // ---- HTTPS ----

  void acceptLoop() {
    while (!stopping) {
      auto sock = std::make_shared<tcp::socket>(io);
      boost::system::error_code ec;
      acceptor->accept(*sock, ec);
      // Checked after the accept too, so the destructor's wake-up connection is discarded and gets
      // no thread.
      if (stopping) return;
      if (ec) continue;
      std::lock_guard l(mu);
      socks.push_back(sock);
      conns.emplace_back([this, sock] { serveConn(sock); });
    }
  }

  void serveConn(const std::shared_ptr<tcp::socket>& sock) {
    boost::system::error_code ec;
    if (ssl) {
      // The TLS stream only refers to the socket, which stays owned by the shared pointer in
      // socks, where the destructor can shut it down.
      asio::ssl::stream<tcp::socket&> s(*sock, *ssl);
      s.handshake(asio::ssl::stream_base::server, ec);
      if (ec) return;
      serveStream(s);
    } else {
      serveStream(*sock);
    }
  }

  template <class Stream>
  void serveStream(Stream& s) {
    // Lives as long as the connection, since a read may already take in bytes of the next request.
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      // 256 MiB, set because the parser's default limit for request bodies is far lower and
      // uploads arrive here whole.
      parser.body_limit(256u << 20);
      boost::system::error_code ec;
      bhttp::read(s, buf, parser, ec);
      // Also the normal way out: the client closing the connection or the destructor shutting the
      // socket down ends the read with an error.
      if (ec) return;
      auto& req = parser.get();
      HttpRecord rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& f : req) {
        std::string k(f.name_string());
        // Header names are stored in lower case because header looks them up exactly. A name sent
        // twice keeps its last value.
        std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
        rec.headers[k] = std::string(f.value());
      }
      rec.body = req.body();
      bhttp::response<bhttp::string_body> res;
      res.version(11);
      answer(rec, res);
      rec.status = res.result_int();
      {
        std::lock_guard l(mu);
        // Recorded before the response is sent, so a client that has its answer will find the
        // request here. An upload's object appears slightly earlier, since answer has already
        // stored it.
        httpRecords.push_back(rec);
      }
      cv.notify_all();
      res.keep_alive(req.keep_alive());
      // Only the header goes out. prepare_payload would replace the announced length with that of
      // the empty body, so this branch does not call it.
      if (rec.method == "HEAD" && res.has_content_length()) {
        res.body().clear();
        bhttp::response_serializer<bhttp::string_body> sr{res};
        bhttp::write_header(s, sr, ec);
      } else {
        res.prepare_payload();
        bhttp::write(s, res, ec);
      }
      if (ec || !req.keep_alive()) return;
    }
  }

  static std::string header(const HttpRecord& r, const std::string& k) {
    auto it = r.headers.find(k);
    return it == r.headers.end() ? "" : it->second;
  }
  // Splits a URL-encoded body: "grant_type=password&username=a+b" gives username "a b". A key
  // without '=' gets an empty value, and a repeated key keeps the last one.
  static std::map<std::string, std::string> form(const std::string& body) {
    std::map<std::string, std::string> out;
    std::stringstream ss(body);
    std::string pair;
    while (std::getline(ss, pair, '&')) {
      auto eq = pair.find('=');
      std::string k = pair.substr(0, eq), v = eq == std::string::npos ? "" : pair.substr(eq + 1);
      // Done before unescaping, so that a literal plus sent as "%2B" survives.
      std::replace(v.begin(), v.end(), '+', ' ');
      out[unescape(k)] = unescape(v);
    }
    return out;
  }

  // Each call makes a numbered set, "access-1" with "refresh-1" first, and accepts the new access
  // token at once. Earlier tokens stay accepted. It locks mu, so the caller must not hold it.
  std::string issueTokens() {
    std::lock_guard l(mu);
    int n = ++issuedCount;
    std::string access = "access-" + std::to_string(n);
    tokens.insert(access);
    issued.push_back(access);
    // The id token is a JWT whose payload names the user; only its "name"
    // claim is read by clients.
    return "{\"access_token\":\"" + access + "\",\"id_token\":\"" + access + "\",\"refresh_token\":\"refresh-" + std::to_string(n) +
           "\",\"expires_in\":" + std::to_string(opts.expiresIn) + ",\"token_type\":\"bearer\"}";
  }

  // Routes on the path without its query; find gives npos when there is none, and substr then
  // keeps the whole target. Requests that match no route get 404 as JSON.
  void answer(const HttpRecord& r, bhttp::response<bhttp::string_body>& res) {
    std::string path = r.target.substr(0, r.target.find('?'));
    res.set(bhttp::field::content_type, "application/json");
    if (path == "/a/config/discovery" && r.method == "GET") {
      std::lock_guard l(mu);
      if (discovery) {
        res.result(discovery->first);
        res.body() = discovery->second;
      } else {
        res.result(200);
        // Only the port is announced; the client has to combine it with the host it already uses.
        res.body() = "{\"Endpoints\":{\"grpc\":\"" + std::to_string(grpcPort) + "\"}}";
      }
      return;
    }
    if (path == "/a/frontend/bootconf") {
      res.result(200);
      res.body() = "{\"customWording\":{\"title\":\"Fake Document Server\"}}";
      return;
    }
    if ((path == "/oidc/oauth2/token" || path == "/auth/dex/token") && r.method == "POST") {
      auto f = form(r.body);
      std::string grant = f["grant_type"];
      // Each endpoint takes one grant type: the first only refresh_token, the second only
      // password. A client that mixes them up gets a 400 naming the grant it sent.
      if ((path == "/oidc/oauth2/token" && grant != "refresh_token") || (path == "/auth/dex/token" && grant != "password")) {
        res.result(400);
        res.body() = "{\"error\":\"unsupported_grant_type\",\"error_description\":\"unexpected grant " + grant + "\"}";
        return;
      }
      res.result(200);
      res.body() = issueTokens();
      return;
    }
    // The slash in the prefix keeps a path such as "/database" out of the gateway.
    if (path == "/data" || path.starts_with("/data/")) {
      gateway(r, path, res);
      return;
    }
    res.result(404);
    res.body() = "{\"error\":\"not found\"}";
  }

  // ---- S3 gateway ----

  static void s3error(bhttp::response<bhttp::string_body>& res, int status, const std::string& code, const std::string& msg) {
    res.result(status);
    res.set(bhttp::field::content_type, "application/xml");
    res.body() = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + msg + "</Message></Error>";
  }

  // Checks the request's Signature V4 against the gateway secret; empty
  // when it holds, else why not.
  std::string checkSignature(const HttpRecord& r, const std::string& body) {
    std::string auth = header(r, "authorization");
    const std::string algo = "AWS4-HMAC-SHA256 ";
    if (!auth.starts_with(algo)) return "not signed with AWS4-HMAC-SHA256";
    std::map<std::string, std::string> parts;
    std::stringstream ss(auth.substr(algo.size()));
    std::string item;
    while (std::getline(ss, item, ',')) {
      item = trim(item);
      auto eq = item.find('=');
      if (eq != std::string::npos) parts[item.substr(0, eq)] = item.substr(eq + 1);
    }
    std::string cred = parts["Credential"], signedHeaders = parts["SignedHeaders"], sig = parts["Signature"];
    std::vector<std::string> scope;
    {
      std::string c = cred;
      // Cuts four parts off from the right, so "key/20240102/us-east-1/s3/aws4_request" gives five
      // entries with the key in scope[0]. Working from the right leaves a key that itself contains
      // slashes whole.
      for (int i = 0; i < 4; ++i) {
        auto s = c.rfind('/');
        if (s == std::string::npos) return "bad credential scope";
        scope.insert(scope.begin(), c.substr(s + 1));
        c = c.substr(0, s);
      }
      scope.insert(scope.begin(), c);
    }
    const std::string& accessKey = scope[0];
    {
      std::lock_guard l(mu);
      // The token takes the place of an access key, so a refreshed token has to be used for
      // signing as well. The lock covers just this lookup.
      if (!tokens.count(accessKey)) return "access key is not a valid token";
    }
    if (scope[2] != "us-east-1" || scope[3] != "s3") return "bad region or service in the scope";
    std::string amzDate = header(r, "x-amz-date");
    std::string payload = header(r, "x-amz-content-sha256");
    if (payload.empty()) return "no x-amz-content-sha256";
    // The two fixed markers stand in place of a body hash; any other value must be the SHA-256 of
    // the body as received.
    if (payload != "UNSIGNED-PAYLOAD" && payload != "STREAMING-AWS4-HMAC-SHA256-PAYLOAD" && payload != sha256Hex(body))
      return "payload hash mismatch";
    std::string target = r.target;
    std::string uri = target.substr(0, target.find('?'));
    std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    std::vector<std::pair<std::string, std::string>> q;
    if (!query.empty()) {
      std::stringstream qs(query);
      while (std::getline(qs, item, '&')) {
        auto eq = item.find('=');
        q.push_back({item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1)});
      }
    }
    // The signed form has the parameters in order, so "b=2&a=1" becomes "a=1&b=2" whatever order
    // they were sent in. They are compared still escaped, as they came.
    std::sort(q.begin(), q.end());
    std::string cq;
    // A parameter without a value still gets its '=': "location" is signed as "location=".
    for (const auto& [k, v] : q) cq += (cq.empty() ? "" : "&") + k + "=" + v;
    std::string ch;
    // Headers are taken in the order the client listed them. One that is listed but not sent
    // counts as empty, which makes the signature differ.
    std::stringstream hs(signedHeaders);
    while (std::getline(hs, item, ';')) ch += item + ":" + collapse(header(r, item)) + "\n";
    // ch already ends in a newline, so the one added here makes the empty line required between
    // the headers and their list of names.
    std::string canonical = r.method + "\n" + uri + "\n" + cq + "\n" + ch + "\n" + signedHeaders + "\n" + payload;
    std::string scopeText = scope[1] + "/" + scope[2] + "/" + scope[3] + "/" + scope[4];
    std::string sts = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scopeText + "\n" + sha256Hex(canonical);
    // The signing key is derived in four steps, over date, region, service and the closing scope
    // part, each using the result before it as the key. Changing the order changes every
    // signature.
    std::string k = hmac("AWS4" + opts.gatewaySecret, scope[1]);
    k = hmac(k, scope[2]);
    k = hmac(k, scope[3]);
    k = hmac(k, scope[4]);
    std::string mine = hmac(k, sts);
    if (hex(reinterpret_cast<const unsigned char*>(mine.data()), mine.size()) != sig) return "signature does not match";
    return "";
  }

  // The payload of an aws-chunked body.
  static std::optional<std::string> dechunk(const std::string& body) {
    std::string out;
    size_t pos = 0;
    for (;;) {
      auto eol = body.find("\r\n", pos);
      if (eol == std::string::npos) return std::nullopt;
      std::string head = body.substr(pos, eol - pos);
      size_t n = std::stoul(head.substr(0, head.find(';')), nullptr, 16);
      pos = eol + 2;
      // The chunk of size zero marks the end; what follows it is not read. A body without that
      // chunk never gets here and is refused as incomplete.
      if (n == 0) return out;
      // The data and its closing CRLF, two more bytes, must both fit in what is left.
      if (pos + n + 2 > body.size()) return std::nullopt;
      out += body.substr(pos, n);
      pos += n + 2;
    }
  }

  void gateway(const HttpRecord& r, const std::string& path, bhttp::response<bhttp::string_body>& res) {
    // The signature covers the body as sent, so it is checked before an aws-chunked body is
    // unpacked.
    if (auto why = checkSignature(r, r.body); !why.empty()) {
      s3error(res, 403, "SignatureDoesNotMatch", why);
      return;
    }
    // Drops the six characters of "/data/", so "/data/personal/a%20b.txt" gives the key
    // "personal/a b.txt", the same form as a tree path.
    std::string key = unescape(path.size() > 6 ? path.substr(6) : "");
    if (key.empty()) {
      // Bucket-level requests (location, existence): the bucket is there.
      res.result(200);
      res.set(bhttp::field::content_type, "application/xml");
      res.body() = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<LocationConstraint>us-east-1</LocationConstraint>";
      return;
    }
    if (r.method == "PUT") {
      std::string content = r.body;
      if (header(r, "x-amz-content-sha256") == "STREAMING-AWS4-HMAC-SHA256-PAYLOAD") {
        auto d = dechunk(r.body);
        if (!d) {
          s3error(res, 400, "IncompleteBody", "bad aws-chunked body");
          return;
        }
        content = *d;
      }
      // The uuid may come as object metadata or as a plain header; the metadata wins. storeFile
      // puts it on the event, as the gRPC calls do with theirs.
      std::string client = header(r, "x-amz-meta-x-dovra-client-uuid");
      if (client.empty()) client = header(r, "x-dovra-client-uuid");
      {
        // Held only while storing and released before the hash for the response is computed.
        std::lock_guard l(mu);
        storeFile(key, content, client);
      }
      res.result(200);
      res.set(bhttp::field::etag, "\"" + md5Hex(content) + "\"");
      return;
    }
    // Held to the end of the function, because it points into objects and the branches below still
    // use it.
    std::lock_guard l(mu);
    auto it = objects.find(key);
    if (r.method == "GET" || r.method == "HEAD") {
      if (it == objects.end()) {
        s3error(res, 404, "NoSuchKey", "The specified key does not exist.");
        // A HEAD answer must carry no body, so the error text is removed and only the status
        // tells.
        if (r.method == "HEAD") res.body().clear();
        return;
      }
      res.result(200);
      res.set(bhttp::field::content_type, "application/octet-stream");
      res.set(bhttp::field::etag, "\"" + md5Hex(it->second) + "\"");
      res.set(bhttp::field::last_modified, "Mon, 02 Jan 2006 15:04:05 GMT");
      if (r.method == "GET") {
        res.body() = it->second;
      } else {
        // A HEAD answer announces the length without sending the body.
        res.set(bhttp::field::content_length, std::to_string(it->second.size()));
      }
      return;
    }
    if (r.method == "DELETE") {
      // A missing key also gives 204, as S3 does. Only the object goes: the tree node stays until
      // DeleteNode, and no event is sent.
      if (it != objects.end()) objects.erase(it);
      res.result(204);
      return;
    }
    s3error(res, 501, "NotImplemented", "not offered by this gateway");
  }
};

DocServer::DocServer(DocServerOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}
DocServer::~DocServer() = default;

// This and the getters down to CertPEM take no lock, since their values are fixed once the
// constructor returns.
std::string DocServer::StartError() const { return impl_->startError; }
int DocServer::HttpPort() const { return impl_->httpPort; }
int DocServer::GrpcPort() const { return impl_->grpcPort; }
std::string DocServer::URL() const {
  return std::string(impl_->opts.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->httpPort);
}
std::string DocServer::CertPEM() const { return impl_->certPem; }

void DocServer::SetDiscovery(int status, std::string body) {
  std::lock_guard l(impl_->mu);
  impl_->discovery = std::make_pair(status, std::move(body));
}
void DocServer::ResetDiscovery() {
  std::lock_guard l(impl_->mu);
  impl_->discovery.reset();
}
void DocServer::AcceptToken(const std::string& token) {
  std::lock_guard l(impl_->mu);
  impl_->tokens.insert(token);
}
std::vector<std::string> DocServer::IssuedTokens() const {
  std::lock_guard l(impl_->mu);
  return impl_->issued;
}

// Seeds a folder without telling the watchers. Called again for the same path, it replaces the
// node with one that has a new uuid.
void DocServer::PutFolder(const std::string& path) {
  std::lock_guard l(impl_->mu);
  impl_->ensureParents(path);
  ::tree::Node n;
  n.set_path(path);
  n.set_type(::tree::NodeType::COLLECTION);
  n.set_uuid(impl_->newUuid());
  impl_->nodes[path] = n;
}
// Stores the node exactly as given, with no event, no filled-in fields and no object behind it.
void DocServer::PutNode(const ::tree::Node& node) {
  std::lock_guard l(impl_->mu);
  impl_->ensureParents(node.path());
  impl_->nodes[node.path()] = node;
}
void DocServer::ServerCreateFile(const std::string& path, const std::string& content) {
  std::lock_guard l(impl_->mu);
  // The empty client uuid leaves the event without a client, so watchers see a change that none of
  // them made.
  impl_->storeFile(path, content, "");
}
std::optional<::tree::Node> DocServer::Node(const std::string& path) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->nodes.find(path);
  if (it == impl_->nodes.end()) return std::nullopt;
  return it->second;
}
// Sorted, since the map is, and including the parent folders that were added implicitly.
std::vector<std::string> DocServer::Paths() const {
  std::lock_guard l(impl_->mu);
  std::vector<std::string> out;
  for (const auto& [p, n] : impl_->nodes) out.push_back(p);
  return out;
}
std::optional<std::string> DocServer::Object(const std::string& key) const {
  std::lock_guard l(impl_->mu);
  auto it = impl_->objects.find(key);
  if (it == impl_->objects.end()) return std::nullopt;
  return it->second;
}
void DocServer::DropStreams() {
  {
    std::lock_guard l(impl_->mu);
    // Only marks the streams. Each handler wakes, ends its call with UNAVAILABLE and removes
    // itself, while OpenStreams stops counting them at once.
    for (auto& s : impl_->subs) s->dropped = true;
  }
  impl_->cv.notify_all();
}
int DocServer::OpenStreams() const {
  std::lock_guard l(impl_->mu);
  int n = 0;
  for (const auto& s : impl_->subs) n += !s->dropped;
  return n;
}
std::vector<::tree::NodeChangeEvent> DocServer::Broadcasts() const {
  std::lock_guard l(impl_->mu);
  return impl_->broadcasts;
}
std::vector<DocServer::HttpRecord> DocServer::HttpRequests() const {
  std::lock_guard l(impl_->mu);
  return impl_->httpRecords;
}
std::vector<DocServer::GrpcRecord> DocServer::GrpcCalls() const {
  std::lock_guard l(impl_->mu);
  return impl_->grpcRecords;
}
// Counts calls, not messages, so a stream with many requests is one. Calls refused for their token
// count as well.
int DocServer::Count(const std::string& method) const {
  std::lock_guard l(impl_->mu);
  int n = 0;
  for (const auto& c : impl_->grpcRecords) n += c.method == method;
  return n;
}
bool DocServer::WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  // pred runs without mu, because it is meant to call methods such as OpenStreams that lock it. It
  // is tested before the clock, so it gets at least one try even with a zero timeout.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::unique_lock l(impl_->mu);
    // A change between the test of pred and this wait would go unnoticed, so the wait is capped at
    // 50 ms and pred is tried again. The timeout can be overrun by about that much.
    impl_->cv.wait_for(l, std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace tulvo::fakes
