// events.cpp -- the change stream: the ring of recent events, the streams reading it
// (GET /api/events), their heartbeat, and the reply of GET /api/events.
//
// Publishing copies one small event into the ring under the hub's mutex (innermost of
// all) and notes which streams must be woken; the wake-ups (a post to each stream's
// I/O thread) are made after that mutex is released, and, when the publisher holds
// nodeMu (every editor does), only once nodeMu is released too (runDeferredWakes): with
// 64 streams they cost more than the change itself, and nodeMu is what every other
// request and delivery waits for. A stream is a cursor into the ring: it has read
// every event before it. The ring is every stream's queue at once, so it bounds what
// a slow stream can make the node hold: a stream whose next event is about to be
// overwritten is ended (its page reconnects and is told to resync), and so is one
// that has had events waiting, unread, for a whole heartbeat period.
#include <algorithm>

#include "node.h"


class EventStream final : public StreamSource {
public:
    explicit EventStream(EventHub& hub) : hub_(hub) {}
    ~EventStream() override { hub_.detach(*this); }  // also one that was never attached
    bool pull(std::string& out) override { return hub_.pull(*this, out); }
    void attach(StreamControl control) override { hub_.attach(*this, std::move(control)); }
    void closed() override { hub_.detach(*this); }

    // Set by the hub under its mutex.
    uint64_t next = 0;       // the seq of the next event to write
    bool resync = false;     // a resync event goes first
    bool heartbeat = false;  // a heartbeat comment is due
    bool ending = false;     // dropped: the stream ends after what is written
    bool wakePending = false;
    bool attached = false;
    bool greeted = false;
    bool visible = false;  // a page in view reads it
    EventClock::time_point waitingSince{};  // when an unread event began waiting (0: none)
    // Shared, so that the hub hands it out to wake or end the stream after its mutex is
    // released (the stream may be gone by then) without copying the functions.
    std::shared_ptr<const StreamControl> control;

private:
    EventHub& hub_;
};

EventHub::EventHub(size_t ringSize, size_t maxStreams)
    : ringSize_(ringSize), maxStreams_(maxStreams), run_(randHex(4)) {}

std::string EventHub::idOf(uint64_t seq) const { return run_ + "-" + std::to_string(seq); }

namespace {

using Controls = std::vector<std::shared_ptr<const StreamControl>>;

// The streams to end and to wake that this thread noted while it held nodeMu.
thread_local Controls deferredEnds, deferredWakes;

// Ends first, then wakes. Each control only posts to a connection's I/O thread, and
// one that cannot (no memory) is left: a stream not woken is woken by the next event
// or heartbeat, one not ended is ended at a heartbeat once its events wait unread.
void callControls(Controls& end, Controls& wake) noexcept {
    for (auto& c : end) {
        try {
            c->end();
        } catch (...) {
        }
    }
    for (auto& c : wake) {
        try {
            c->wake();
        } catch (...) {
        }
    }
    end.clear();
    wake.clear();
}

// Now, or once nodeMu is released when this thread holds it.
void wakeOrDefer(Controls& end, Controls& wake) {
    if (!nodeMu.heldByMe()) return callControls(end, wake);
    try {
        deferredEnds.insert(deferredEnds.end(), end.begin(), end.end());
        deferredWakes.insert(deferredWakes.end(), wake.begin(), wake.end());
        streamWakesDeferred = true;
    } catch (...) {
        // No room to note them: they are made now, under the lock.
        callControls(end, wake);
    }
}

}  // namespace

void runDeferredWakes() noexcept {
    streamWakesDeferred = false;
    // Taken out first: a control may publish again (it does not now), and a thread
    // that takes nodeMu again later notes into empty lists.
    Controls end, wake;
    end.swap(deferredEnds);
    wake.swap(deferredWakes);
    callControls(end, wake);
}

uint64_t EventHub::publish(std::string_view type, const JsonObject& data) {
    std::string body = data.encode();
    Controls wake, end;
    uint64_t seq;
    {
        MutexLock lock(mu_);
        seq = nextSeq_++;
        std::string text;
        text.reserve(body.size() + type.size() + 40);
        text.append("id: ").append(idOf(seq)).append("\nevent: ").append(type).append("\ndata: ").append(body);
        text.append("\n\n");
        ring_.push_back(Event{seq, std::move(text)});
        if (ring_.size() > ringSize_) ring_.pop_front();
        uint64_t oldest = ring_.front().seq;
        for (EventStream* s : streams_) {
            if (s->ending || !s->attached) continue;
            if (s->next < oldest) {
                // What it has not read is gone from the ring: it ends, and its page
                // resyncs when it comes back.
                s->ending = true;
                ++dropped_;
                end.push_back(s->control);
                continue;
            }
            if (s->waitingSince == EventClock::time_point{}) s->waitingSince = EventClock::now();
            if (!s->wakePending) {
                s->wakePending = true;
                wake.push_back(s->control);
            }
        }
    }
    wakeOrDefer(end, wake);
    return seq;
}

std::optional<std::shared_ptr<StreamSource>> EventHub::open(std::string_view lastEventID, bool visible) {
    MutexLock lock(mu_);
    if (streams_.size() >= maxStreams_) return std::nullopt;
    auto s = std::make_shared<EventStream>(*this);
    s->next = nextSeq_;
    s->visible = visible;
    if (!lastEventID.empty()) {
        // "<run>-<seq>" of this run, still in the ring (or the newest): replay after it.
        // Anything else (another run, evicted, not ours) is a resync.
        std::string_view prefix = run_;
        bool replay = false;
        if (lastEventID.size() > prefix.size() + 1 && lastEventID.substr(0, prefix.size()) == prefix &&
            lastEventID[prefix.size()] == '-') {
            std::string_view n = lastEventID.substr(prefix.size() + 1);
            uint64_t seq = 0;
            bool digits = n.size() <= 19;
            for (char c : n) {
                if (c < '0' || c > '9') digits = false;
                seq = seq * 10 + static_cast<uint64_t>(c - '0');
            }
            uint64_t oldest = ring_.empty() ? nextSeq_ : ring_.front().seq;
            if (digits && seq < nextSeq_ && seq + 1 >= oldest) {
                s->next = seq + 1;
                replay = true;
            }
        }
        s->resync = !replay;
    }
    streams_.push_back(s.get());
    return s;
}

void EventHub::attach(EventStream& s, StreamControl control) {
    auto shared = std::make_shared<const StreamControl>(std::move(control));
    {
        MutexLock lock(mu_);
        s.control = shared;
        s.attached = true;
        s.wakePending = true;  // the retry line (and any replay) goes out at once
        if (s.next < nextSeq_) s.waitingSince = EventClock::now();
    }
    shared->wake();
}

void EventHub::detach(EventStream& s) {
    MutexLock lock(mu_);
    std::erase(streams_, &s);
}

bool EventHub::pull(EventStream& s, std::string& out) {
    MutexLock lock(mu_);
    s.wakePending = false;
    if (!s.greeted) {
        // How soon EventSource comes back after the stream ends.
        out.append("retry: 2000\n\n");
        s.greeted = true;
    }
    if (s.resync) {
        out.append("id: ").append(idOf(nextSeq_ - 1)).append("\nevent: resync\ndata: {}\n\n");
        s.resync = false;
        if (s.next < nextSeq_) s.next = nextSeq_;
    }
    uint64_t oldest = ring_.empty() ? nextSeq_ : ring_.front().seq;
    if (s.next < oldest) s.ending = true;  // overtaken between the wake and this pull
    if (!s.ending) {
        for (size_t i = s.next - oldest; i < ring_.size() && out.size() < kStreamChunk; ++i) {
            out.append(ring_[i].text);
            s.next = ring_[i].seq + 1;
        }
        if (s.heartbeat && out.empty()) out.append(":\n\n");
        s.heartbeat = false;
        // More than one write's worth is left: the server pulls again once this is
        // written, and the wait counts from now.
        s.waitingSince = s.next < nextSeq_ ? EventClock::now() : EventClock::time_point{};
    }
    return !s.ending;
}

void EventHub::heartbeat(EventClock::time_point now) {
    Controls wake, end;
    {
        MutexLock lock(mu_);
        for (EventStream* s : streams_) {
            if (s->ending || !s->attached) continue;
            if (s->waitingSince != EventClock::time_point{} && now - s->waitingSince >= kStreamStall) {
                // Events have waited a whole period: its reader is not reading.
                s->ending = true;
                ++dropped_;
                end.push_back(s->control);
                continue;
            }
            s->heartbeat = true;
            if (!s->wakePending) {
                s->wakePending = true;
                wake.push_back(s->control);
            }
        }
    }
    wakeOrDefer(end, wake);
}

size_t EventHub::visibleStreams() {
    MutexLock lock(mu_);
    return static_cast<size_t>(std::count_if(streams_.begin(), streams_.end(),
                                             [](const EventStream* s) { return s->visible && !s->ending; }));
}

EventHub::Counts EventHub::counts() {
    MutexLock lock(mu_);
    return Counts{streams_.size(), dropped_, nextSeq_ - 1};
}

EventHub& eventHub() {
    static EventHub hub;
    return hub;
}

void publishEvent(std::string_view type, const JsonObject& data) { eventHub().publish(type, data); }

std::string lastEventID() { return eventHub().idOf(eventHub().counts().lastSeq); }

void startEventHeartbeat() {
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(kHeartbeatPeriod);
            try {
                eventHub().heartbeat(EventClock::now());
            } catch (...) {
                // The next beat tries again.
            }
        }
    }).detach();
}

// GET /api/events[?page=visible|hidden][&last=ID]: text/event-stream, from the event
// after Last-Event-ID when the ring still holds it, else from now after a resync event.
// The node's own page says whether it is in view: a visible page's open stream is what
// tells the Windows runner that the page is open (a page reopens its stream when that
// changes, with the last id it saw).
void handleEvents(HttpReply& rep, HttpRequest& req) {
    std::string last = headerValue(req, "Last-Event-ID");
    if (last.empty()) last = queryValue(req, "last");  // for a client that cannot set headers
    auto s = eventHub().open(last, queryValue(req, "page") == "visible");
    if (!s) {
        setHeader(rep, "Retry-After", "5");
        plainError(rep, 503, "too many event streams");
        return;
    }
    rep.status = 200;
    setHeader(rep, "Content-Type", "text/event-stream; charset=utf-8");
    setHeader(rep, "Cache-Control", "no-store");
    setHeader(rep, "X-Accel-Buffering", "no");
    rep.stream = std::move(*s);
}
