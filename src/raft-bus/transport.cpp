#include "raft-bus/transport.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace tulvo::raftbus {
namespace {

rt::Error ReadFull(Stream& s, char* p, size_t n) {
  for (size_t done = 0; done < n;) {
    rt::IOResult r = s.Read(std::span<char>(p + done, n - done));
    if (!r.err.ok()) return r.err;
    done += r.n;
  }
  return {};
}

class NatsTransport final : public Transport {
 public:
  NatsTransport(std::shared_ptr<StreamLayer> layer, Logger logger, Receiver receiver)
      : layer_(std::move(layer)), logger_(std::move(logger)), receiver_(std::move(receiver)) {
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~NatsTransport() override { Close(); }

  bool Send(const std::string& peer, std::string frame) override {
    if (frame.size() > kMaxFrame) return false;
    std::lock_guard l(mu_);
    if (closed_) return false;
    ReapPeers();
    auto& p = peers_[peer];
    if (!p) {
      p = std::make_unique<Peer>();
      p->worker = std::thread([this, peer, raw = p.get()] { SendLoop(peer, *raw); });
    }
    if (p->queue.size() >= kQueuedFramesPerPeer) return false;
    p->queue.push_back(std::move(frame));
    cv_.notify_all();
    return true;
  }

  void Retain(const std::vector<std::string>& keep) override {
    std::lock_guard l(mu_);
    ReapPeers();
    for (auto it = peers_.begin(); it != peers_.end();) {
      if (std::find(keep.begin(), keep.end(), it->first) != keep.end()) {
        ++it;
        continue;
      }
      it->second->forgotten = true;
      gone_.push_back(std::move(it->second));
      it = peers_.erase(it);
    }
    cv_.notify_all();
  }

  const std::string& LocalAddr() const override { return layer_->Addr(); }

  void Close() override {
    {
      std::lock_guard l(mu_);
      if (closed_) return;
      closed_ = true;
      cv_.notify_all();
    }
    // Ends every stream (so every reader and writer) and the accept loop.
    (void)layer_->Close();  // shutting down: the layer ends either way
    if (acceptor_.joinable()) acceptor_.join();
    std::map<std::string, std::unique_ptr<Peer>> peers;
    std::list<std::unique_ptr<Peer>> gone;
    std::list<Inbound> inbound;
    {
      std::lock_guard l(mu_);
      peers.swap(peers_);
      gone.swap(gone_);
      inbound.swap(inbound_);
    }
    for (auto& [_, p] : peers) p->worker.join();
    for (auto& p : gone) p->worker.join();
    for (auto& in : inbound) in.reader.join();
  }

 private:
  struct Peer {
    std::deque<std::string> queue;
    std::thread worker;
    bool forgotten = false;  // Retain let go of it; its worker ends
    bool done = false;       // its worker has ended
  };
  struct Inbound {
    std::shared_ptr<Stream> stream;
    std::thread reader;
    bool done = false;      // the reader has ended
    bool replaced = false;  // closed for a newer stream of its peer
  };

  void Log(std::string_view text) {
    if (logger_) logger_(fmt::format("[ERR] raft-bus: {}", text));
  }

  void SendLoop(const std::string& peer, Peer& p) {
    std::shared_ptr<Stream> out;
    for (;;) {
      std::string frame;
      {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return closed_ || p.forgotten || !p.queue.empty(); });
        if (closed_ || p.forgotten) break;
        frame = std::move(p.queue.front());
        p.queue.pop_front();
      }
      if (!out) {
        auto s = layer_->Dial(peer, {});
        if (!s) {
          Log(fmt::format("Failed to dial {}: {}", peer, s.error().Message()));
          continue;  // the frame is lost; the protocol sends again
        }
        out = std::move(*s);
      }
      std::string buf(4 + frame.size(), '\0');
      const uint32_t n = static_cast<uint32_t>(frame.size());
      for (int i = 0; i < 4; ++i) buf[i] = static_cast<char>(n >> (24 - 8 * i));
      std::copy(frame.begin(), frame.end(), buf.begin() + 4);
      if (rt::IOResult w = out->Write(buf); !w.err.ok()) {
        Log(fmt::format("Failed to send to {}: {}", peer, w.err.Message()));
        (void)out->Close();  // the send failure is logged above
        out = nullptr;
      }
    }
    if (out) (void)out->Close();  // the stream is done with; nobody is left to tell
    std::lock_guard l(mu_);
    p.done = true;
  }

  // Joins the workers of forgotten peers that have ended; under mu_.
  void ReapPeers() {
    for (auto it = gone_.begin(); it != gone_.end();) {
      if (!(*it)->done) {
        ++it;
        continue;
      }
      (*it)->worker.join();
      it = gone_.erase(it);
    }
  }

  void AcceptLoop() {
    for (;;) {
      auto s = layer_->Accept();
      if (!s) {
        std::lock_guard l(mu_);
        if (!closed_) Log(fmt::format("Accept failed: {}", s.error().Message()));
        return;
      }
      // A peer keeps at most a few streams to us; an older one it no longer
      // writes to is closed for the new one (outside the lock: a close
      // flushes to the bus, and Send must not wait for that).
      std::vector<std::shared_ptr<Stream>> old;
      {
        std::lock_guard l(mu_);
        if (closed_) {
          old.push_back(std::move(*s));
        } else {
          Reap();
          int same = 0;
          auto live = [&](const Inbound& in) {
            return !in.done && !in.replaced && in.stream->RemoteAddr() == (*s)->RemoteAddr();
          };
          for (auto& in : inbound_) same += live(in);
          for (auto& in : inbound_) {
            if (same < kMaxStreamsPerPeer) break;
            if (live(in)) {
              old.push_back(in.stream);
              in.replaced = true;  // its reader ends once the stream is closed
              --same;
            }
          }
          Inbound& in = inbound_.emplace_back();
          in.stream = std::move(*s);
          in.reader = std::thread([this, &in] { ReadLoop(in); });
        }
      }
      for (auto& o : old) (void)o->Close();  // replaced or refused while closing; nobody is left to tell
      if (Closed()) return;
    }
  }

  bool Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }

  // Joins the readers whose streams have ended; under mu_.
  void Reap() {
    for (auto it = inbound_.begin(); it != inbound_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->reader.join();
      it = inbound_.erase(it);
    }
  }

  void ReadLoop(Inbound& in) {
    Stream& s = *in.stream;
    for (;;) {
      char head[4];
      if (!ReadFull(s, head, 4).ok()) break;
      uint32_t n = 0;
      for (char c : head) n = (n << 8) | static_cast<unsigned char>(c);
      if (n > kMaxFrame) {
        Log(fmt::format("Frame of {} bytes from {} refused", n, s.RemoteAddr()));
        break;
      }
      std::string frame(n, '\0');
      if (!ReadFull(s, frame.data(), n).ok()) break;
      if (receiver_) receiver_(s.RemoteAddr(), std::move(frame));
    }
    (void)s.Close();  // the reader ended; nobody is left to tell
    std::lock_guard l(mu_);
    in.done = true;
  }

  const std::shared_ptr<StreamLayer> layer_;
  const Logger logger_;
  const Receiver receiver_;
  std::mutex mu_;  // everything below
  std::condition_variable cv_;
  bool closed_ = false;
  std::map<std::string, std::unique_ptr<Peer>> peers_;
  std::list<std::unique_ptr<Peer>> gone_;  // forgotten, worker not yet joined
  std::list<Inbound> inbound_;
  std::thread acceptor_;
};

}  // namespace

rt::Result<std::unique_ptr<Transport>> NewNATSTransportWithLogger(std::string localAddr, BusConn conn,
                                                                  rt::Duration timeout, Logger logger,
                                                                  Transport::Receiver receiver) {
  auto layer = NewStreamLayer(std::move(localAddr), std::move(conn), timeout, logger);
  if (!layer) return rt::Unexpected(layer.error());
  return std::unique_ptr<Transport>(new NatsTransport(std::move(*layer), std::move(logger), std::move(receiver)));
}

}  // namespace tulvo::raftbus
