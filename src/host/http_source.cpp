#include "host/http_source.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <deque>
#include <string_view>
#include <thread>

#include "common/errors.h"
#include "host/curl_library.h"
#include "host/icy_metadata.h"

namespace harlune {

namespace {

// How long one round of waiting for the network lasts before the wait hook
// is asked again.
constexpr int kPollMs = 50;
// A connection that gave this many bytes of audio counts as having played:
// the next drop has all tries again.
constexpr int64_t kPlayedBytes = 65536;

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
    return s;
}

// Whether a content type names something that is not MPEG audio: a web
// page or another document, a picture, a playlist, audio or video of
// another kind. Any other type is taken at its bytes (servers name MPEG
// files in many ways, and .ts files often as text).
bool not_mpeg_content_type(std::string_view type) {
    const size_t semicolon = type.find(';');
    const std::string t = lower(trim(type.substr(0, semicolon)));
    static constexpr std::string_view kMpeg[] = {
        "audio/mpeg", "audio/x-mpeg", "audio/mpeg3", "audio/x-mpeg-3", "audio/mp1", "audio/mp2", "audio/x-mp2",
        "audio/mpa", "audio/mp3", "audio/x-mp3", "video/mpeg", "video/x-mpeg", "video/mp2t", "video/mp2p",
        "video/mpg", "video/x-mpg"};
    if (std::find(std::begin(kMpeg), std::end(kMpeg), t) != std::end(kMpeg)) return false;
    static constexpr std::string_view kOther[] = {
        "text/html", "text/xml", "text/css", "text/javascript", "application/xhtml+xml", "application/xml",
        "application/json", "application/javascript", "application/ogg", "application/vnd.apple.mpegurl",
        "application/x-mpegurl", "application/pls+xml"};
    if (std::find(std::begin(kOther), std::end(kOther), t) != std::end(kOther)) return true;
    return t.rfind("audio/", 0) == 0 || t.rfind("video/", 0) == 0 || t.rfind("image/", 0) == 0;
}

class HttpSource : public ByteSource, public SourceDescription {
public:
    HttpSource(const CurlLibrary& curl, std::string url);
    ~HttpSource() override;
    HttpSource(const HttpSource&) = delete;
    HttpSource& operator=(const HttpSource&) = delete;

    // Connects; throws FatalError when no audio can be had.
    void open();

    size_t read(uint8_t* dst, size_t n) override;
    bool seek(int64_t position) override;
    bool seekable() const override { return false; }
    int64_t size() const override { return -1; }
    SourceDescription* description() override { return this; }
    void set_wait_hook(std::function<bool()> hook) override { hook_ = std::move(hook); }

    std::vector<SourceLine> lines_after() override;
    bool next_event(int64_t position, SourceEvent& event) override;
    bool next_notice(SourceLine& line) override;
    std::string failure() override { return gave_up_; }

private:
    void start_transfer();
    void stop_transfer();
    // One round: the transfer is run, then waited on up to `wait_ms`.
    void pump(int wait_ms);
    // Runs the transfer until its body begins (true) or it ends (false).
    // `hooked`: the wait hook is asked meanwhile, and may end the wait.
    bool await_body(bool hooked);
    // After the transfer ended: true when a new one gives audio, false at
    // the end of the data (also when every try failed: failure() says so).
    bool next_connection();
    // Waits `ms` asking the wait hook; true when it ended the wait.
    bool waited_out(int ms);
    bool hook_says_stop() { return hook_ && hook_(); }
    // Why the transfer that ended gave no (more) audio; empty for a proper
    // end of the data.
    std::string failure_reason() const;
    std::string end_reason() const;

    static size_t on_header(char* p, size_t size, size_t n, void* self);
    static size_t on_body(char* p, size_t size, size_t n, void* self);
    void header_line(std::string_view line);
    size_t body(const uint8_t* p, size_t n);
    // At the first byte of the body: whether the status and the content type
    // are those of audio (else failure_ says why).
    bool accept_answer();
    // Audio bytes taken in so far: the position of the next one.
    int64_t taken_in() const { return position_ + static_cast<int64_t>(buf_.size() - buf_pos_); }

    const CurlLibrary& curl_;
    std::string url_;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    curl_slist* request_headers_ = nullptr;
    curl_slist* aliases_ = nullptr;
    char error_[CURL_ERROR_SIZE] = {};

    // The answer of the transfer at hand.
    std::string status_;        // the status line after its protocol: "404 Not Found"
    std::string name_header_;
    std::string genre_header_;
    bool icy_ = false;          // icy- headers: a station, whose stream has no end of its own
    size_t metaint_ = 0;
    bool body_started_ = false;
    bool answer_ok_ = false;
    std::string failure_;       // why the answer was refused
    bool transfer_done_ = false;
    CURLcode result_ = CURLE_OK;
    IcyMetadataSplitter splitter_;
    int64_t connection_audio_ = 0;

    // Over all transfers.
    bool first_answer_ = true;
    bool resume_ = false;       // the transfer asks for the rest of a file
    int64_t length_ = -1;       // of a file, when its first answer said
    int64_t received_ = 0;      // body bytes of a file received
    int64_t skip_ = 0;          // bytes of an answer that the file had already given
    int tries_ = 0;             // reconnections tried since audio last played
    std::string range_;         // what a transfer that resumes asks for
    std::string gave_up_;       // why the tries to reconnect failed
    std::vector<uint8_t> buf_;  // audio not read yet
    size_t buf_pos_ = 0;
    int64_t position_ = 0;      // bytes read
    bool ended_ = false;
    std::string station_;
    std::string genre_;
    std::string last_title_;
    std::deque<SourceEvent> events_;
    std::deque<SourceLine> notices_;
    std::function<bool()> hook_;
};

HttpSource::HttpSource(const CurlLibrary& curl, std::string url) : curl_(curl), url_(std::move(url)) {
    multi_ = curl_.multi_init();
    request_headers_ = curl_.slist_append(nullptr, "Icy-MetaData: 1");
    // The status line of older SHOUTcast servers.
    aliases_ = curl_.slist_append(nullptr, "ICY 200 OK");
}

HttpSource::~HttpSource() {
    stop_transfer();
    if (multi_ != nullptr) curl_.multi_cleanup(multi_);
    curl_.slist_free_all(request_headers_);
    curl_.slist_free_all(aliases_);
}

void HttpSource::start_transfer() {
    easy_ = curl_.easy_init();
    if (easy_ == nullptr || multi_ == nullptr) throw FatalError("Not enough memory...");
    CURL* e = easy_;
    curl_.easy_setopt(e, CURLOPT_URL, url_.c_str());
    curl_.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_.easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_.easy_setopt(e, CURLOPT_USERAGENT, "harlune/1.0");
    curl_.easy_setopt(e, CURLOPT_HTTPHEADER, request_headers_);
    curl_.easy_setopt(e, CURLOPT_HTTP200ALIASES, aliases_);
    curl_.easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 15L);
    // A connection over which nothing comes for half a minute has dropped.
    curl_.easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_.easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_.easy_setopt(e, CURLOPT_ERRORBUFFER, error_);
    curl_.easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpSource::on_header);
    curl_.easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_.easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpSource::on_body);
    curl_.easy_setopt(e, CURLOPT_WRITEDATA, this);
    // A range is asked for, not a resumed transfer: a server that gives the
    // whole file instead is read past what came already.
    range_ = std::to_string(received_) + "-";
    curl_.easy_setopt(e, CURLOPT_RANGE, resume_ ? range_.c_str() : nullptr);
    error_[0] = '\0';
    status_.clear();
    name_header_.clear();
    genre_header_.clear();
    icy_ = false;
    metaint_ = 0;
    body_started_ = false;
    answer_ok_ = false;
    failure_.clear();
    transfer_done_ = false;
    result_ = CURLE_OK;
    connection_audio_ = 0;
    curl_.multi_add_handle(multi_, easy_);
}

void HttpSource::stop_transfer() {
    if (easy_ == nullptr) return;
    curl_.multi_remove_handle(multi_, easy_);
    curl_.easy_cleanup(easy_);
    easy_ = nullptr;
}

void HttpSource::pump(int wait_ms) {
    const size_t before = buf_.size();
    int running = 0;
    curl_.multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* m = curl_.multi_info_read(multi_, &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy_) {
            transfer_done_ = true;
            result_ = m->data.result;
        }
    }
    if (!transfer_done_ && buf_.size() == before && !(body_started_ && !answer_ok_) && wait_ms > 0)
        curl_.multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
}

bool HttpSource::await_body(bool hooked) {
    while (!body_started_ && !transfer_done_) {
        pump(kPollMs);
        if (hooked && !body_started_ && hook_says_stop()) return false;
    }
    if (body_started_) return answer_ok_;
    // Ended without a body: an answer that gives no audio says why.
    if (result_ == CURLE_OK) answer_ok_ = accept_answer();
    return false;
}

void HttpSource::open() {
    start_transfer();
    if (await_body(false)) return;
    const std::string why = failure_reason();
    if (!why.empty()) throw FatalError("File could not open...", url_ + ": " + why);
    // An empty answer: no data.
    stop_transfer();
    ended_ = true;
}

std::string HttpSource::failure_reason() const {
    if (!failure_.empty()) return failure_;
    if (result_ == CURLE_OK) return "";
    return error_[0] != '\0' ? std::string(error_) : std::string(curl_.easy_strerror(result_));
}

std::string HttpSource::end_reason() const {
    const std::string failed = failure_reason();
    if (!failed.empty()) return failed;
    if (length_ >= 0) return received_ < length_ ? "the connection closed before the end" : "";
    // A station's stream goes on until it is stopped; its end is a drop.
    if (icy_) return "the server closed the stream";
    return "";
}

bool HttpSource::waited_out(int ms) {
    for (int waited = 0; waited < ms; waited += kPollMs) {
        if (hook_says_stop()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return hook_says_stop();
}

bool HttpSource::next_connection() {
    std::string why = end_reason();
    stop_transfer();
    if (why.empty()) return false;
    if (connection_audio_ >= kPlayedBytes) tries_ = 0;
    // A file of known length goes on where it broke off (one with metadata
    // between its bytes starts again, to keep them in step).
    resume_ = length_ >= 0 && metaint_ == 0;
    while (tries_ < kReconnectTries) {
        const int wait_ms = kFirstReconnectWaitMs << tries_;
        ++tries_;
        notices_.push_back(SourceLine{"reconnect", why + "; try " + std::to_string(tries_) + " of " +
                                                       std::to_string(kReconnectTries) + " in " +
                                                       std::to_string(wait_ms / 1000) + " s"});
        if (waited_out(wait_ms)) return false;
        start_transfer();
        if (await_body(true)) {
            notices_.push_back(SourceLine{"reconnect", "connected again"});
            return true;
        }
        if (!transfer_done_) {
            // The hook ended the wait.
            stop_transfer();
            return false;
        }
        why = failure_reason();
        if (why.empty()) why = "the server sent nothing";
        stop_transfer();
    }
    gave_up_ = why + " (" + std::to_string(kReconnectTries) + " tries to reconnect failed)";
    return false;
}

size_t HttpSource::read(uint8_t* dst, size_t n) {
    size_t got = 0;
    while (got < n) {
        if (buf_pos_ < buf_.size()) {
            const size_t take = std::min(n - got, buf_.size() - buf_pos_);
            std::memcpy(dst + got, buf_.data() + buf_pos_, take);
            buf_pos_ += take;
            got += take;
            position_ += static_cast<int64_t>(take);
            continue;
        }
        buf_.clear();
        buf_pos_ = 0;
        if (ended_) break;
        if (transfer_done_) {
            if (!next_connection()) ended_ = true;
            continue;
        }
        pump(kPollMs);
        if (buf_.empty() && !transfer_done_ && hook_says_stop()) {
            stop_transfer();
            ended_ = true;
        }
    }
    return got;
}

bool HttpSource::seek(int64_t position) { return seek_by_reading(*this, position_, position); }

size_t HttpSource::on_header(char* p, size_t size, size_t n, void* self) {
    static_cast<HttpSource*>(self)->header_line(std::string_view(p, size * n));
    return size * n;
}

void HttpSource::header_line(std::string_view line) {
    line = trim(line);
    if (line.rfind("HTTP/", 0) == 0 || line.rfind("ICY ", 0) == 0) {
        // A new answer (after a redirect): what the last one said is gone.
        const size_t space = line.find(' ');
        status_ = std::string(trim(line.substr(space == std::string_view::npos ? line.size() : space)));
        name_header_.clear();
        genre_header_.clear();
        icy_ = line.rfind("ICY ", 0) == 0;
        metaint_ = 0;
        return;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    const std::string name = lower(trim(line.substr(0, colon)));
    const std::string_view value = trim(line.substr(colon + 1));
    if (name.rfind("icy-", 0) == 0) icy_ = true;
    if (name == "icy-metaint") {
        metaint_ = 0;
        for (const char c : value) {
            if (c < '0' || c > '9' || metaint_ > 1000000) {
                metaint_ = 0;
                break;
            }
            metaint_ = metaint_ * 10 + static_cast<size_t>(c - '0');
        }
    } else if (name == "icy-name") {
        name_header_ = icy_text_to_utf8(value);
    } else if (name == "icy-genre") {
        genre_header_ = icy_text_to_utf8(value);
    }
}

bool HttpSource::accept_answer() {
    long code = 0;
    curl_.easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200 || code > 299) {
        failure_ = "HTTP status " + (status_.empty() ? std::to_string(code) : status_);
        return false;
    }
    char* type = nullptr;
    curl_.easy_getinfo(easy_, CURLINFO_CONTENT_TYPE, &type);
    if (type != nullptr && not_mpeg_content_type(type)) {
        failure_ = "wrong content type " + std::string(type) + " (not MPEG audio)";
        return false;
    }
    // A file asked for from where it broke off: a server that gives it
    // whole again gives first what came already.
    skip_ = resume_ && code != 206 ? received_ : 0;
    if (first_answer_) {
        curl_off_t length = -1;
        curl_.easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        length_ = static_cast<int64_t>(length);
        first_answer_ = false;
    }
    splitter_ = IcyMetadataSplitter(metaint_);
    if (!name_header_.empty()) station_ = name_header_;
    if (!genre_header_.empty()) genre_ = genre_header_;
    return true;
}

size_t HttpSource::on_body(char* p, size_t size, size_t n, void* self) {
    return static_cast<HttpSource*>(self)->body(reinterpret_cast<const uint8_t*>(p), size * n);
}

size_t HttpSource::body(const uint8_t* p, size_t n) {
    const size_t all = n;
    if (!body_started_) {
        body_started_ = true;
        answer_ok_ = accept_answer();
    }
    // Refused: the transfer ends here.
    if (!answer_ok_) return 0;
    if (skip_ > 0) {
        const size_t s = static_cast<size_t>(std::min<int64_t>(skip_, static_cast<int64_t>(n)));
        p += s;
        n -= s;
        skip_ -= static_cast<int64_t>(s);
    }
    received_ += static_cast<int64_t>(n);
    const size_t had = buf_.size();
    splitter_.feed(p, n, buf_, [this](std::string_view block) {
        std::string title;
        if (!icy_stream_title(block, title)) return;
        title = icy_text_to_utf8(title);
        if (title == last_title_) return;
        last_title_ = title;
        if (!title.empty()) events_.push_back(SourceEvent{SourceEvent::Kind::title, taken_in(), title});
    });
    connection_audio_ += static_cast<int64_t>(buf_.size() - had);
    return all;
}

std::vector<SourceLine> HttpSource::lines_after() {
    std::vector<SourceLine> lines;
    if (!station_.empty()) lines.push_back(SourceLine{"station", station_});
    if (!genre_.empty()) lines.push_back(SourceLine{"genre", genre_});
    return lines;
}

bool HttpSource::next_event(int64_t position, SourceEvent& event) {
    if (events_.empty() || events_.front().position > position) return false;
    event = std::move(events_.front());
    events_.pop_front();
    return true;
}

bool HttpSource::next_notice(SourceLine& line) {
    if (notices_.empty()) return false;
    line = std::move(notices_.front());
    notices_.pop_front();
    return true;
}

}  // namespace

bool is_http_url(const std::string& name) {
    const std::string head = lower(std::string_view(name).substr(0, 8));
    return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

std::unique_ptr<ByteSource> open_url_source(const std::string& url) {
    std::string why;
    const CurlLibrary* curl = curl_library(why);
    if (curl == nullptr) throw FatalError("File could not open...", url + ": " + why);
    auto source = std::make_unique<HttpSource>(*curl, url);
    source->open();
    return source;
}

}  // namespace harlune
