// Downloads into a local file through a part file that survives failures.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "s3client/client.h"
#include "s3client/utils.h"

namespace tulvo::s3client {
namespace {

rt::Error ErrnoError(const std::string& op, const std::string& name, int e) {
  return rt::Errorf("{} {}: {}", op, name, std::strerror(e));
}

// Folders up to and including the last separator, created owner-only.
rt::Error MakeFolders(const std::string& filePath) {
  auto slash = filePath.find_last_of('/');
  if (slash == std::string::npos) return {};
  std::string folder = filePath.substr(0, slash + 1);
  for (size_t at = 1; at <= folder.size(); ++at) {
    if (at < folder.size() && folder[at] != '/') continue;
    std::string prefix = folder.substr(0, at);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return ErrnoError("mkdir", prefix, errno);
  }
  return {};
}

rt::Error WriteAll(int fd, const char* p, size_t n, const std::string& name) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return ErrnoError("write", name, errno);
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Copies want bytes (all of them when want is negative) from body to fd.
rt::Error CopyBody(rt::Reader& body, int fd, int64_t want, const std::string& name) {
  std::string buf(256 * 1024, '\0');
  int64_t done = 0;
  while (want < 0 || done < want) {
    size_t ask = want < 0 ? buf.size() : static_cast<size_t>(std::min<int64_t>(want - done, buf.size()));
    auto r = body.Read(std::span<char>(buf.data(), ask));
    if (r.n > 0) {
      if (auto e = WriteAll(fd, buf.data(), r.n, name); !e.ok()) return e;
      done += static_cast<int64_t>(r.n);
    }
    if (r.err == rt::ErrEOF()) return want < 0 || done == want ? rt::Error() : rt::ErrEOF();
    if (!r.err.ok()) return r.err;
  }
  return {};
}

}  // namespace

std::string partFileTag(const std::string& etag) {
  // The ETag comes from the server: only characters that cannot leave the
  // folder or end the name early are kept, and a changed or long tag gets a
  // digest of the original so that two versions never share a part file.
  std::string out;
  bool changed = etag.size() > 64;
  for (char ch : etag.substr(0, 64)) {
    bool keep = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    out += keep ? ch : '_';
    changed = changed || !keep;
  }
  if (changed) out += "-" + sum256Hex(etag).substr(0, 16);
  return out;
}

rt::Error Client::FGetObject(const std::string& bucketName, const std::string& objectName,
                             const std::string& filePath, GetObjectOptions opts) {
  return fGetObjectWithContext(rt::Background(), bucketName, objectName, filePath, std::move(opts));
}

rt::Error Client::FGetObjectWithContext(const rt::Context& ctx, const std::string& bucketName,
                                        const std::string& objectName, const std::string& filePath,
                                        GetObjectOptions opts) {
  return fGetObjectWithContext(ctx, bucketName, objectName, filePath, std::move(opts));
}

rt::Error Client::fGetObjectWithContext(const rt::Context& ctx, const std::string& bucketName,
                                        const std::string& objectName, const std::string& filePath,
                                        GetObjectOptions opts) {
  if (auto e = checkBucketAndObjectNames(bucketName, objectName); !e.ok()) return e;
  struct stat st {};
  if (::stat(filePath.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return ErrInvalidArgument("fileName is a directory.");
  } else if (errno != ENOENT) {
    return ErrnoError("stat", filePath, errno);
  }
  if (auto e = MakeFolders(filePath); !e.ok()) return e;
  auto info = statObject(ctx, bucketName, objectName, StatObjectOptions(opts));
  if (!info) return info.error();

  std::string partPath = filePath + partFileTag(info->ETag) + ".part.s3client";
  int fd = ::open(partPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open", partPath, errno);
  struct Closer {
    int& fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};
  struct stat pst {};
  if (::fstat(fd, &pst) != 0) return ErrnoError("stat", partPath, errno);
  int64_t have = pst.st_size;
  if (info->Size >= 0 && have > info->Size) {
    // More than the object holds: not this version's bytes; start over.
    if (::ftruncate(fd, 0) != 0) return ErrnoError("truncate", partPath, errno);
    have = 0;
  }
  // A part file that already holds the whole object needs no request.
  if (info->Size < 0 || have < info->Size) {
    if (have > 0) {
      if (auto e = opts.SetRange(have, 0); !e.ok()) return e;
    }
    // Appended bytes must come from the version the part file is named after.
    if (!info->ETag.empty() && opts.Get("If-Match").empty()) {
      if (auto e = opts.SetMatchETag(info->ETag); !e.ok()) return e;
    }
    auto got = getObject(ctx, bucketName, objectName, opts);
    if (!got) return got.error();
    auto copied = got->body ? CopyBody(*got->body, fd, got->info.Size, partPath) : rt::Error();
    if (got->body) (void)got->body->Close();  // the copy's own outcome decides
    if (!copied.ok()) return copied;
  }
  if (::fsync(fd) != 0) return ErrnoError("sync", partPath, errno);
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return ErrnoError("close", partPath, errno);
  if (::rename(partPath.c_str(), filePath.c_str()) != 0) return ErrnoError("rename", partPath, errno);
  return {};
}

}  // namespace tulvo::s3client
