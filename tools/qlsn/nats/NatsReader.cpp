#include "nats/NatsReader.h"

#include <chrono>

namespace qlsn::nats {

using tool::Failure;

namespace {

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool sameLayout(const tool::StreamDescription &a, const tool::StreamDescription &b) {
  if (a.frameSize != b.frameSize || a.elements.size() != b.elements.size()) return false;
  for (size_t i = 0; i < a.elements.size(); ++i) {
    const auto &x = a.elements[i].info, &y = b.elements[i].info;
    if (x.channel != y.channel || x.source != y.source || x.delivery != y.delivery || x.scale != y.scale) return false;
  }
  return true;
}

struct MetaData {
  uint64_t sequence = 0;
  uint64_t pending = 0;
  bool known = false;
};

// libnats 3.4 writes a start time's fraction of a second without its
// leading zeros (.007 s goes out as .7 s). A time whose fraction has them is
// taken back to its whole second; what comes before the time asked for is
// then left out by the reader itself.
int64_t startTimeForServer(int64_t ns) {
  const int64_t fraction = ns % 1000000000;
  return fraction < 100000000 ? ns - fraction : ns;
}

MetaData metaDataOf(natsMsg *m) {
  MetaData d;
  jsMsgMetaData *md = nullptr;
  if (natsMsg_GetMetaData(&md, m) == NATS_OK && md != nullptr) {
    d.sequence = md->Sequence.Stream;
    d.pending = md->NumPending;
    d.known = true;
    jsMsgMetaData_Destroy(md);
  }
  return d;
}

}  // namespace

NatsReader::NatsReader(Connection &connection, const NatsSourceArgs &args, Subjects subjects,
                       const tool::CommonOptions &common)
    : connection_(connection), args_(args), subjects_(std::move(subjects)), common_(common) {
  stream_ = args_.nats.streamName();
  if (!args_.nats.jetstream) {
    // Core NATS keeps nothing: the publisher answers for its meta document.
    natsMsg *reply = nullptr;
    const natsStatus s =
        natsConnection_Request(&reply, connection_.get(), subjects_.metaRequest().c_str(), "", 0, common_.timeoutMs);
    Msg owned(reply);
    if (s != NATS_OK)
      throw Failure("no publisher answers on " + subjects_.metaRequest() + ": " + statusText(s) +
                    " (is qlsn publish --no-jetstream running for this device?)");
    meta_ = metaFromJson(std::string_view(natsMsg_GetData(reply), natsMsg_GetDataLength(reply)), subjects_.meta());
    metas_[meta_.session] = meta_;
    check(natsConnection_SubscribeSync(&sub_, connection_.get(), subjects_.frames().c_str()),
          "cannot subscribe to " + subjects_.frames());
    return;
  }

  js_ = std::make_unique<JetStream>(connection_);
  jsStreamInfo *info = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  // A cluster that has just lost or regained a member answers its API with
  // a timeout for a moment: asked again within --timeout.
  const auto retrying = [&](const std::function<natsStatus()> &call) {
    const int64_t deadline = steadyMs() + common_.timeoutMs;
    for (;;) {
      const natsStatus r = call();
      if ((r != NATS_TIMEOUT && r != NATS_NO_RESPONDERS) || steadyMs() >= deadline) return r;
      nats_Sleep(200);
    }
  };
  natsStatus s = retrying([&] {
    jsStreamInfo_Destroy(info);
    info = nullptr;
    return js_GetStreamInfo(&info, js_->get(), stream_.c_str(), nullptr, &jerr);
  });
  jsStreamInfo_Destroy(info);
  if (s == NATS_NOT_FOUND || jerr == JSStreamNotFoundErr)
    throw Failure("no stream " + stream_ + " on the server (nothing published with prefix " + subjects_.prefix +
                  ", or give --stream)");
  check(s, "cannot look up stream " + stream_);

  int64_t metaStoredNs = 0;
  meta_ = loadLatestMeta(metaStoredNs);
  metas_[meta_.session] = meta_;

  jsOptions jo;
  jsOptions_Init(&jo);
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = stream_.c_str();
  auto setFrom = [&](jsConsumerConfig &c) {
    switch (args_.from.kind) {
      case From::Start:
        // The device's latest session: from the moment its meta document
        // was stored; frames of older sessions are skipped.
        c.DeliverPolicy = js_DeliverByStartTime;
        c.OptStartTime = startTimeForServer(metaStoredNs);
        break;
      case From::Now: c.DeliverPolicy = js_DeliverNew; break;
      case From::Time:
        c.DeliverPolicy = js_DeliverByStartTime;
        c.OptStartTime = startTimeForServer(args_.from.timeNs);
        break;
      case From::Sequence:
        c.DeliverPolicy = js_DeliverByStartSequence;
        c.OptStartSeq = args_.from.sequence;
        break;
    }
  };
  if (!args_.durable.empty()) {
    pull_ = true;
    jsConsumerInfo *ci = nullptr;
    jerr = static_cast<jsErrCode>(0);
    s = js_GetConsumerInfo(&ci, js_->get(), stream_.c_str(), args_.durable.c_str(), nullptr, &jerr);
    const bool exists = s == NATS_OK;
    jsConsumerInfo_Destroy(ci);
    if (exists) {
      // It resumes where it stopped: its position is the server's.
      so.Consumer = args_.durable.c_str();
      if (args_.fromGiven) tool::note(common_, "--from left aside: durable " + args_.durable + " resumes where it stopped");
    } else {
      setFrom(so.Config);
      so.Config.AckPolicy = js_AckExplicit;
      so.Config.AckWait = int64_t{10} * 1000000000;
      so.Config.MaxAckPending = 20000;
    }
    s = retrying([&] {
      jerr = static_cast<jsErrCode>(0);
      return js_PullSubscribe(&sub_, js_->get(), subjects_.frames().c_str(), args_.durable.c_str(), &jo, &so, &jerr);
    });
    check(s, "cannot read " + subjects_.frames() + " as durable consumer " + args_.durable);
  } else {
    so.Ordered = true;
    setFrom(so.Config);
    s = retrying([&] {
      jerr = static_cast<jsErrCode>(0);
      return js_SubscribeSync(&sub_, js_->get(), subjects_.frames().c_str(), &jo, &so, &jerr);
    });
    check(s, "cannot read " + subjects_.frames() + " from stream " + stream_);
  }
  if (!args_.follow) {
    // The end of what is stored: the device's last frames message when the
    // read starts. Without one after the starting point, there is nothing.
    natsMsg *last = nullptr;
    jerr = static_cast<jsErrCode>(0);
    s = js_GetLastMsg(&last, js_->get(), stream_.c_str(), subjects_.frames().c_str(), nullptr, &jerr);
    Msg owned(last);
    if (s == NATS_OK) {
      lastSequence_ = natsMsg_GetSequence(last);
      const int64_t lastNs = natsMsg_GetTime(last);
      if ((args_.from.kind == From::Start && lastNs < metaStoredNs) ||
          (args_.from.kind == From::Time && lastNs < args_.from.timeNs) ||
          (args_.from.kind == From::Sequence && lastSequence_ < args_.from.sequence))
        atEnd_ = true;
    } else if (s == NATS_NOT_FOUND || jerr == JSNoMessageFoundErr) {
      atEnd_ = true;
    } else {
      check(s, "cannot look up the last message on " + subjects_.frames());
    }
  }
}

NatsReader::~NatsReader() {
  // A durable consumer gets back at once what was taken but not written,
  // so the next run does not wait for the acknowledgement time.
  if (pull_) {
    for (auto &[first, chunk] : held_) natsMsg_Nak(chunk.msg.get(), nullptr);
    for (int i = batchNext_; i < batch_.Count; ++i)
      if (batch_.Msgs[i] != nullptr) natsMsg_Nak(batch_.Msgs[i], nullptr);
  }
  held_.clear();
  natsMsgList_Destroy(&batch_);
  if (sub_ != nullptr) {
    // The durable consumer stays on the server; an ordered one goes.
    if (!pull_) natsSubscription_Unsubscribe(sub_);
    natsSubscription_Destroy(sub_);
  }
}

Meta NatsReader::loadLatestMeta(int64_t &storedNs) {
  natsMsg *m = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  const std::string metaStream = metaStreamName(stream_);
  natsStatus s = NATS_OK;
  // A member that has just come back may not answer yet; another does.
  const int64_t deadline = steadyMs() + common_.timeoutMs;
  for (;;) {
    jerr = static_cast<jsErrCode>(0);
    s = js_GetLastMsg(&m, js_->get(), metaStream.c_str(), subjects_.meta().c_str(), nullptr, &jerr);
    if ((s != NATS_TIMEOUT && s != NATS_NO_RESPONDERS) || steadyMs() >= deadline) break;
    nats_Sleep(200);
  }
  Msg owned(m);
  if (s == NATS_NOT_FOUND || jerr == JSNoMessageFoundErr || jerr == JSStreamNotFoundErr)
    throw Failure("nothing published as " + subjects_.prefix + "." + subjects_.device + ": no meta document on " +
                  subjects_.meta() + " in stream " + metaStream);
  check(s, "cannot read the meta document on " + subjects_.meta());
  storedNs = natsMsg_GetTime(m);
  return metaFromJson(std::string_view(natsMsg_GetData(m), natsMsg_GetDataLength(m)), subjects_.meta());
}

std::optional<Meta> NatsReader::findMeta(const std::string &session) {
  if (const auto it = metas_.find(session); it != metas_.end()) return it->second;
  if (!js_) {
    // A core publisher answers with its present session only.
    natsMsg *reply = nullptr;
    if (natsConnection_Request(&reply, connection_.get(), subjects_.metaRequest().c_str(), "", 0, common_.timeoutMs) ==
        NATS_OK) {
      Msg owned(reply);
      Meta m = metaFromJson(std::string_view(natsMsg_GetData(reply), natsMsg_GetDataLength(reply)), subjects_.meta());
      metas_[m.session] = m;
    }
  } else {
    // The meta stream keeps a short history of every device's documents.
    const std::string metaStream = metaStreamName(stream_);
    jsSubOptions so;
    jsSubOptions_Init(&so);
    so.Stream = metaStream.c_str();
    so.Ordered = true;
    natsSubscription *sub = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    if (js_SubscribeSync(&sub, js_->get(), subjects_.meta().c_str(), nullptr, &so, &jerr) == NATS_OK) {
      for (int i = 0; i < kMetaHistory + 1; ++i) {
        natsMsg *m = nullptr;
        if (natsSubscription_NextMsg(&m, sub, common_.timeoutMs) != NATS_OK) break;
        Msg owned(m);
        const MetaData md = metaDataOf(m);
        try {
          Meta meta = metaFromJson(std::string_view(natsMsg_GetData(m), natsMsg_GetDataLength(m)), subjects_.meta());
          metas_[meta.session] = meta;
        } catch (const Failure &) {
          // An older document this qlsn cannot read describes no session
          // it could read either.
        }
        if (md.known && md.pending == 0) break;
      }
      natsSubscription_Unsubscribe(sub);
      natsSubscription_Destroy(sub);
    }
  }
  if (const auto it = metas_.find(session); it != metas_.end()) return it->second;
  return std::nullopt;
}

bool NatsReader::receive(Msg &msg, int64_t waitMs) {
  natsMsg *m = nullptr;
  if (!pull_) {
    const natsStatus s = natsSubscription_NextMsg(&m, sub_, waitMs);
    if (s == NATS_TIMEOUT) return false;
    check(s, "cannot read " + subjects_.frames());
    msg.reset(m);
    return true;
  }
  if (batchNext_ >= batch_.Count) {
    natsMsgList_Destroy(&batch_);
    batch_ = {};
    batchNext_ = 0;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    // A batch is bounded in bytes too: libnats drops what is beyond its
    // pending limits of a subscription (64 MiB).
    jsFetchRequest req;
    jsFetchRequest_Init(&req);
    req.Batch = 256;
    req.MaxBytes = 16 << 20;
    req.Expires = waitMs * 1000000;
    const natsStatus s = natsSubscription_FetchRequest(&batch_, sub_, &req);
    (void)jerr;
    if (s == NATS_TIMEOUT || (s == NATS_OK && batch_.Count == 0)) return false;
    check(s, "cannot read " + subjects_.frames() + " as durable consumer " + args_.durable);
  }
  msg.reset(batch_.Msgs[batchNext_]);
  batch_.Msgs[batchNext_++] = nullptr;
  return true;
}

bool NatsReader::takeHeld(Chunk &out, bool force) {
  while (!held_.empty()) {
    auto it = held_.begin();
    Chunk &c = it->second;
    const uint64_t first = c.headers.firstFrame;
    const uint64_t size = static_cast<uint64_t>(natsMsg_GetDataLength(c.msg.get()));
    if (first < *expected_) {
      duplicates_ += c.headers.frames;
      if (pull_) natsMsg_Ack(c.msg.get(), nullptr);
      heldBytes_ -= size;
      held_.erase(it);
      continue;
    }
    const bool declared = c.headers.lost > 0 && first - c.headers.lost <= *expected_;
    if (first != *expected_ && !declared && !force) return false;
    out = std::move(c);
    heldBytes_ -= size;
    held_.erase(it);
    if (held_.empty()) heldSinceMs_ = 0;
    out.missingBefore = first - *expected_;
    out.gapBefore = out.missingBefore > 0 || (out.headers.flags & QL_SN_BUFFER_DATA_LOST) != 0;
    *expected_ = first + out.headers.frames;
    return true;
  }
  return false;
}

bool NatsReader::next(Chunk &out, const std::function<bool()> &stop) {
  for (;;) {
    if (pendingNew_) {
      if (!held_.empty()) {
        takeHeld(out, true);
        return true;
      }
      out = std::move(*pendingNew_);
      pendingNew_.reset();
      try {
        out.headers = readFrameHeaders(out.msg.get(), meta_.description.frameSize);
      } catch (const BadMessage &e) {
        throw BadMessage(e.what() + std::string(" (message ") + std::to_string(out.streamSequence) + " on " +
                         subjects_.frames() + ")");
      }
      out.newSession = true;
      out.gapBefore = false;
      out.missingBefore = 0;
      expected_ = out.headers.firstFrame + out.headers.frames;
      return true;
    }
    if (expected_ && takeHeld(out, false)) return true;
    if (atEnd_ && !args_.follow) {
      if (expected_ && takeHeld(out, true)) return true;
      endText_ = "end of the stored frames";
      return false;
    }
    if (stop()) return false;
    if (!held_.empty() &&
        (heldBytes_ > args_.holdBytes || steadyMs() - heldSinceMs_ > args_.holdMs) && takeHeld(out, true))
      return true;

    Msg msg;
    if (!receive(msg, 100)) {
      // Nothing came: without --follow, the read ends once the server has
      // nothing more for this consumer, also none to deliver again (a
      // durable consumer resumed after a crash gets those after a while).
      if (!args_.follow && js_ && steadyMs() - lastInfoMs_ >= 200) {
        lastInfoMs_ = steadyMs();
        jsConsumerInfo *ci = nullptr;
        jsErrCode jerr = static_cast<jsErrCode>(0);
        // A bound durable subscription does not answer for its consumer;
        // the stream does.
        const natsStatus cs =
            pull_ ? js_GetConsumerInfo(&ci, js_->get(), stream_.c_str(), args_.durable.c_str(), nullptr, &jerr)
                  : natsSubscription_GetConsumerInfo(&ci, sub_, nullptr, &jerr);
        if (cs == NATS_OK && ci != nullptr) {
          if (ci->NumPending == 0 && static_cast<uint64_t>(ci->NumAckPending) <= held_.size()) atEnd_ = true;
          jsConsumerInfo_Destroy(ci);
        }
      }
      continue;
    }
    const MetaData md = metaDataOf(msg.get());
    if (!expected_ && args_.from.kind == From::Time && natsMsg_GetTime(msg.get()) < args_.from.timeNs) {
      if (!args_.follow && md.known && (md.pending == 0 || md.sequence >= lastSequence_)) atEnd_ = true;
      if (pull_) natsMsg_Ack(msg.get(), nullptr);
      continue;
    }
    if (!args_.follow && md.known && (md.pending == 0 || md.sequence >= lastSequence_)) atEnd_ = true;
    const std::string where = " (message " + (md.known ? std::to_string(md.sequence) : std::string("?")) +
                              " on " + subjects_.frames() + ")";
    FrameHeaders h;
    try {
      h = readFrameHeaders(msg.get(), 0);
    } catch (const BadMessage &e) {
      throw BadMessage(e.what() + where);
    }
    if (h.session != meta_.session || session_.empty()) {
      if (session_.empty() && args_.from.kind == From::Start && h.session != meta_.session && js_) {
        // Frames of an older session, stored after the latest session's
        // meta document (a late resend): not part of what is read.
        ++skipped_;
        if (pull_) natsMsg_Ack(msg.get(), nullptr);
        continue;
      }
      if (h.session != meta_.session) {
        const auto other = findMeta(h.session);
        if (!other) throw BadMessage("no meta document for session " + h.session + where);
        if (!session_.empty() && !sameLayout(other->description, meta_.description)) {
          endText_ = "the device was published again with another layout (session " + h.session + ")";
          if (pull_) natsMsg_Nak(msg.get(), nullptr);
          return false;
        }
        const bool first = session_.empty();
        meta_ = *other;
        if (!first) {
          // Another session of the same layout goes on where this one
          // ends; what this one still holds back comes out first.
          session_ = h.session;
          Chunk c;
          c.msg = std::move(msg);
          c.headers = h;
          c.streamSequence = md.sequence;
          pendingNew_ = std::move(c);
          continue;
        }
      }
      session_ = h.session;
    }
    try {
      h = readFrameHeaders(msg.get(), meta_.description.frameSize);
    } catch (const BadMessage &e) {
      throw BadMessage(e.what() + where);
    }
    Chunk c;
    c.msg = std::move(msg);
    c.headers = h;
    c.streamSequence = md.sequence;
    if (!expected_) {
      expected_ = h.firstFrame;
      c.gapBefore = (h.flags & QL_SN_BUFFER_DATA_LOST) != 0 && h.firstFrame > 0;
      c.missingBefore = 0;
      *expected_ = h.firstFrame + h.frames;
      out = std::move(c);
      return true;
    }
    if (h.firstFrame < *expected_) {
      if (h.firstFrame + h.frames > *expected_)
        throw BadMessage("frames " + std::to_string(h.firstFrame) + ".." + std::to_string(h.firstFrame + h.frames - 1) +
                         " overlap frames already read" + where);
      duplicates_ += h.frames;
      if (pull_) natsMsg_Ack(c.msg.get(), nullptr);
      continue;
    }
    const uint64_t size = static_cast<uint64_t>(natsMsg_GetDataLength(c.msg.get()));
    if (held_.empty()) heldSinceMs_ = steadyMs();
    if (!held_.emplace(h.firstFrame, std::move(c)).second) {
      duplicates_ += h.frames;
      continue;
    }
    heldBytes_ += size;
  }
}

void NatsReader::done(Chunk &chunk) {
  if (pull_ && chunk.msg) natsMsg_Ack(chunk.msg.get(), nullptr);
}

}  // namespace qlsn::nats
