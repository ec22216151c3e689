/*
 * Implements the key-value store by sending Redis commands through a pool of hiredis connections.
 * Most operations call Pool::Do, which takes a connection, runs one command and gives the
 * connection back. Listings instead hold one connection while they scan and fetch values, and
 * return it only after reading all answers. Command turns both lost connections and error replies
 * into errors, and the public methods mostly wrap these in kRedisError. Pool's mutex guards the
 * idle list and the closed flag, but is not held during network traffic.
 */
#include "storage/redis/redis.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <vector>

#include "platform/strings/strings.h"

namespace kuvra::storage::redis {

namespace {

// Limits the connections kept, not those open: nine commands running at once use nine connections,
// and the last one returned is closed.
constexpr int kMaxIdle = 8;
// Ten seconds, applied to connecting and afterwards to each read and write.
constexpr timeval kTimeout{10, 0};

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

struct ContextDeleter {
  void operator()(redisContext* c) const { redisFree(c); }
};
using Conn = std::unique_ptr<redisContext, ContextDeleter>;

// Runs one command given as binary-safe arguments.
Result<Reply> Command(redisContext* c, const std::vector<std::string_view>& args) {
  // The two arrays run in parallel, so arguments may contain zero bytes and need no terminator.
  // The viewed strings must stay alive until the call returns.
  std::vector<const char*> argv;
  std::vector<size_t> lens;
  for (auto a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  auto* raw = static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
  // A null reply means the connection itself failed. hiredis then leaves c->err set, which makes
  // Give drop the connection.
  if (!raw) return Error::New(c->errstr[0] ? c->errstr : "connection lost");
  Reply r(raw);
  // An error reply is a complete answer, so the connection stays in step and can be used again.
  if (r->type == REDIS_REPLY_ERROR) return Error::New(std::string(r->str, r->len));
  return r;
}

// A decimal int with an optional sign; the errors read
// "strconv.Atoi: parsing \"<s>\": invalid syntax" or "...: value out of
// range", the texts that callers and logs already carry.
Result<int> Atoi(const std::string& s) {
  int v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // from_chars accepts a leading '-' but not a '+'.
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  // An empty string gives b == e, and "2x" stops at the 'x'. For "99999999999" p still reaches the
  // end, so the text passes here and is reported as out of range below.
  if (b == e || ec == std::errc::invalid_argument || p != e)
    return errs::Errorf("strconv.Atoi: parsing \"{}\": invalid syntax", s);
  if (ec == std::errc::result_out_of_range)
    return errs::Errorf("strconv.Atoi: parsing \"{}\": value out of range", s);
  return v;
}

// Undoes "%XX" escapes and turns '+' into ' ', as in URL queries.
Result<std::string> QueryUnescape(std::string_view s) {
  auto out = platform::strings::PercentDecode(s, true);
  if (!out) return Error::New("invalid URL escape");
  return *std::move(out);
}

struct ParsedURL {
  std::string scheme;
  std::string host;
  std::vector<std::pair<std::string, std::string>> query;
  // The first of several equal names wins: "db=1&db=2" yields "1". A missing name gives nullopt,
  // while "db=" gives an empty string.
  std::optional<std::string> First(const std::string& name) const {
    for (const auto& [k, v] : query)
      if (k == name) return v;
    return std::nullopt;
  }
};

Result<ParsedURL> ParseURL(const std::string& url) {
  ParsedURL out;
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0)
    return errs::Errorf("parse \"{}\": missing protocol scheme", RedactURL(url));
  out.scheme = platform::strings::AsciiLower(url.substr(0, sep));
  std::string_view rest(url);
  rest.remove_prefix(sep + 3);
  // The fragment is cut before the query is looked for, so a '#' inside a password has to be
  // written as "%23".
  if (auto h = rest.find('#'); h != std::string_view::npos) rest = rest.substr(0, h);
  std::string_view query;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out.host = std::string(authority);
  while (!query.empty()) {
    auto amp = query.find('&');
    // Splitting comes before unescaping, so "%26" or "%3D" inside a value doesn't act as a
    // separator.
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    auto eq = part.find('=');
    auto k = QueryUnescape(part.substr(0, eq));
    auto v = QueryUnescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
    if (!k || !v) return errs::Errorf("parse \"{}\": invalid URL escape", RedactURL(url));
    out.query.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

}  // namespace

// host, port, password and db are set before the first command and are read without the lock
// afterwards. mu protects idle and closed.
struct Client::Pool {
  std::string host;
  int port = 6379;
  std::string password;
  int db = 0;
  std::mutex mu;
  std::vector<Conn> idle;
  bool closed = false;

  Result<Conn> Dial() {
    Conn c(redisConnectWithTimeout(host.c_str(), port, kTimeout));
    if (!c) return Error::New("cannot allocate redis context");
    if (c->err) return Error::New(c->errstr);
    redisSetTimeout(c.get(), kTimeout);
    // AUTH has to come first, because a server that requires a password refuses SELECT until then.
    // Both settings belong to a single connection, so each new one repeats them.
    if (!password.empty()) {
      auto r = Command(c.get(), {"AUTH", password});
      if (!r) return r.error();
    }
    if (db != 0) {
      auto dbs = std::to_string(db);
      auto r = Command(c.get(), {"SELECT", dbs});
      if (!r) return r.error();
    }
    return c;
  }

  // Reuses the connection returned last. The lock's scope ends before Dial, so a slow connect
  // doesn't hold up other threads.
  Result<Conn> Take() {
    {
      std::lock_guard g(mu);
      if (closed) return Error::New("redis: client is closed");
      if (!idle.empty()) {
        Conn c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    return Dial();
  }

  void Give(Conn c) {
    if (!c || c->err) return;  // a broken connection is dropped
    std::lock_guard g(mu);
    // A command still running during Close brings its connection back here, where the closed flag
    // causes it to be destroyed instead of kept.
    if (!closed && idle.size() < kMaxIdle) idle.push_back(std::move(c));
  }

  Result<Reply> Do(const std::vector<std::string_view>& args) {
    auto c = Take();
    if (!c) return c.error();
    auto r = Command(c->get(), args);
    // The connection goes back even after a failure, and Give decides whether it is kept. The
    // reply owns its own memory and doesn't depend on the connection.
    Give(std::move(*c));
    return r;
  }
};

Client::Client(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
Client::~Client() = default;

Result<std::unique_ptr<Client>> Client::NewClient(const std::string& address,
                                                  const std::string& password, int db) {
  auto pool = std::make_unique<Pool>();
  // The last colon separates the port, so "[::1]:6380" splits into "[::1]" and "6380", and the
  // brackets are then removed. Without a colon the port stays 6379.
  auto colon = address.rfind(':');
  pool->host = address.substr(0, colon);
  if (pool->host.size() > 2 && pool->host.front() == '[' && pool->host.back() == ']')
    pool->host = pool->host.substr(1, pool->host.size() - 2);
  if (colon != std::string::npos) {
    auto port = Atoi(address.substr(colon + 1));
    if (!port || *port <= 0 || *port > 65535)
      return kRedisError.Newf("ping failed: invalid address {}", address);
    pool->port = *port;
  }
  pool->password = password;
  pool->db = db;
  std::unique_ptr<Client> client(new Client(std::move(pool)));
  // Creating the pool opens nothing. PING causes the first dial, so a wrong address, password or
  // database shows up here, and the good connection stays idle for the next command.
  auto pong = client->pool_->Do({"PING"});
  if (!pong) return kRedisError.Newf("ping failed: {}", pong.error().Message());
  return client;
}

Result<std::unique_ptr<Client>> Client::NewClientFrom(const std::string& url) {
  KUVRA_ASSIGN_OR_RETURN(auto u, ParseURL(url));
  if (u.scheme != "redis") return kRedisError.New("not a redis:// formatted address");
  // The db parameter is required: when it is missing, Atoi gets an empty string and reports
  // invalid syntax.
  KUVRA_ASSIGN_OR_RETURN(int db, Atoi(u.First("db").value_or("")));
  return NewClient(u.host, u.First("password").value_or(""), db);
}

// Closes the idle connections at once and leaves busy ones to Give. A second call changes nothing.
kuvra::Error Client::Close() {
  std::lock_guard g(pool_->mu);
  pool_->closed = true;
  pool_->idle.clear();
  return {};
}

Result<Value> Client::Get(const Key& key) {
  if (key.empty()) return EmptyKeyError();
  auto r = pool_->Do({"GET", key});
  if (!r) return kRedisError.Newf("get error: {}", r.error().Message());
  // A nil reply means that the key is absent. A stored empty string arrives as a string reply of
  // length 0 and is returned as a value.
  if ((*r)->type == REDIS_REPLY_NIL) return KeyNotFoundError(key);
  if ((*r)->type != REDIS_REPLY_STRING) return kRedisError.Newf("get error: unexpected reply type {}", (*r)->type);
  return Value((*r)->str, (*r)->len);
}

kuvra::Error Client::Put(const Key& key, const Value& value) {
  if (key.empty()) return EmptyKeyError();
  // The temporary expiry string lives until the end of the full expression, and so outlasts the
  // call that views it. A SET without EX also clears an expiry the key had before.
  Result<Reply> r = ttl.count() > 0 ? pool_->Do({"SET", key, value, "EX", std::to_string(ttl.count())})
                                    : pool_->Do({"SET", key, value});
  if (!r) return kRedisError.Newf("put error: {}", r.error().Message());
  return {};
}

namespace {

// KEYS[1]: the key; ARGV: "1" when a value is expected (else "0"), the
// expected value, the new value, the expiry in seconds ("0": none).
constexpr std::string_view kCompareAndSwap = R"lua(
local current = redis.call('GET', KEYS[1])
if ARGV[1] == '1' then
  if current ~= ARGV[2] then return 0 end
elseif current then
  return 0
end
if ARGV[4] ~= '0' then
  redis.call('SET', KEYS[1], ARGV[3], 'EX', ARGV[4])
else
  redis.call('SET', KEYS[1], ARGV[3])
end
return 1
)lua";

}  // namespace

Result<bool> Client::CompareAndSwap(const Key& key, const std::optional<Value>& expected,
                                    const Value& value) {
  if (key.empty()) return EmptyKeyError();
  const std::string ttl_seconds = std::to_string(ttl.count() > 0 ? ttl.count() : 0);
  // The flag tells "must be absent" from "must be empty": nullopt sends "0" and an empty view, an
  // expected empty value sends "1" and an empty view. The "1" before the key is EVAL's key count.
  auto r = pool_->Do({"EVAL", kCompareAndSwap, "1", key, expected ? "1" : "0",
                      expected ? std::string_view(*expected) : std::string_view(), value, ttl_seconds});
  if (!r) return kRedisError.Newf("compare and swap error: {}", r.error().Message());
  if ((*r)->type != REDIS_REPLY_INTEGER)
    return kRedisError.Newf("compare and swap error: unexpected reply type {}", (*r)->type);
  return (*r)->integer == 1;
}

// The number of removed keys in the reply is ignored, so deleting an absent key succeeds.
kuvra::Error Client::Delete(const Key& key) {
  if (key.empty()) return EmptyKeyError();
  auto r = pool_->Do({"DEL", key});
  if (!r) return kRedisError.Newf("delete error: {}", r.error().Message());
  return {};
}

// MGET answers in the order of the request, so result i belongs to keys[i]. Absent keys, and keys
// that hold another type, come back as nullopt.
Result<Values> Client::GetAll(const Keys& keys) {
  if (keys.size() > kLookupLimit) return ErrLimitExceeded;
  if (keys.empty()) return Values{};  // MGET needs at least one key
  std::vector<std::string_view> args{"MGET"};
  for (const auto& k : keys) args.push_back(k);
  KUVRA_ASSIGN_OR_RETURN(auto r, pool_->Do(args));
  if (r->type != REDIS_REPLY_ARRAY) return kRedisError.Newf("invalid result type {}", r->type);
  Values out;
  for (size_t i = 0; i < r->elements; i++) {
    auto* e = r->element[i];
    if (e->type == REDIS_REPLY_NIL) {
      out.emplace_back(std::nullopt);
    } else if (e->type == REDIS_REPLY_STRING) {
      out.emplace_back(Value(e->str, e->len));
    } else {
      return kRedisError.Newf("invalid result type {}", e->type);
    }
  }
  return out;
}

// Both bounds are inclusive, and an empty bound means none. The connection is taken directly
// because the pipelined answers must be read from the connection that sent the requests.
Result<Items> Client::AllPrefixedItems(const Key& prefix, const Key& first, const Key& last) {
  const std::string pattern = EscapeMatch(prefix) + "*";
  KUVRA_ASSIGN_OR_RETURN(auto conn, pool_->Take());
  std::set<Key> seen;
  Items items;
  // "0" both starts a scan and marks its end, hence the loop that tests afterwards. A page may be
  // empty although the scan isn't finished.
  std::string cursor = "0";
  do {
    auto page = Command(conn.get(), {"SCAN", cursor, "MATCH", pattern});
    // A failed scan is an error: a partial listing must not pass for a whole one.
    if (!page) return page.error();
    auto* r = page->get();
    if (r->type != REDIS_REPLY_ARRAY || r->elements != 2 || r->element[0]->type != REDIS_REPLY_STRING ||
        r->element[1]->type != REDIS_REPLY_ARRAY)
      return kRedisError.New("invalid scan reply");
    cursor.assign(r->element[0]->str, r->element[0]->len);
    std::vector<Key> keys;
    for (size_t i = 0; i < r->element[1]->elements; i++) {
      auto* e = r->element[1]->element[i];
      if (e->type != REDIS_REPLY_STRING) return kRedisError.New("invalid scan reply");
      Key k(e->str, e->len);
      if (!first.empty() && k < first) continue;
      if (!last.empty() && last < k) continue;
      // SCAN may report a key more than once.
      if (!seen.insert(k).second) continue;
      keys.push_back(std::move(k));
    }
    // One GET per key, pipelined.
    for (const auto& k : keys) {
      const char* argv[] = {"GET", k.data()};
      size_t lens[] = {3, k.size()};
      // This only fills the output buffer. The first redisGetReply below sends the requests.
      redisAppendCommandArgv(conn.get(), 2, argv, lens);
    }
    // Answers arrive in request order, which is what pairs each value with its key.
    for (const auto& k : keys) {
      void* raw = nullptr;
      if (redisGetReply(conn.get(), &raw) != REDIS_OK || !raw)
        return Error::New(conn->errstr[0] ? conn->errstr : "connection lost");
      Reply v(static_cast<redisReply*>(raw));
      // Leaving early drops the connection: the answers to the GETs after
      // this one are still unread on it.
      if (v->type == REDIS_REPLY_NIL) return KeyNotFoundError(k);
      if (v->type != REDIS_REPLY_STRING) return Error::New(v->type == REDIS_REPLY_ERROR ? v->str : "bad reply");
      items.push_back(ListItem{k, Value(v->str, v->len), false});
    }
  } while (cursor != "0");
  // Reached only when no answer is left unread. Any earlier return destroys the connection
  // instead.
  pool_->Give(std::move(conn));
  std::sort(items.begin(), items.end(), [](const ListItem& a, const ListItem& b) { return a.key < b.key; });
  return items;
}

kuvra::Error Client::Iterate(const IterateOptions& opts, const IterateFunc& fn) {
  // Going backward, opts.first is the upper bound. With keys "a/1", "a/2" and "b" and first "a/2",
  // the recursive listing keeps "a/1" and "a/2" and then reverses them.
  auto items = opts.reverse ? AllPrefixedItems(opts.prefix, "", opts.first)
                            : AllPrefixedItems(opts.prefix, opts.first, "");
  if (!items) return items.error();
  if (!opts.recurse) *items = SortAndCollapse(std::move(*items), opts.prefix);
  if (opts.reverse) ReverseItems(*items);
  StaticIterator it(std::move(*items));
  // The items are complete and the connection is back in the pool before fn runs, so a slow
  // callback occupies no connection.
  return fn(it);
}

kuvra::Error Client::FlushDB() { return pool_->Do({"FLUSHDB"}).err(); }

std::string EscapeMatch(const std::string& s) {
  if (s.find_first_of("*?[\\]") == std::string::npos) return s;
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == '\\' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

std::string RedactURL(const std::string& url) {
  std::string out = url;
  for (size_t pos = 0; (pos = out.find("password=", pos)) != std::string::npos;) {
    // Only a whole parameter name counts: "mypassword=" is passed over, "?password=" is not.
    if (pos != 0 && out[pos - 1] != '?' && out[pos - 1] != '&') {
      pos += 9;
      continue;
    }
    size_t start = pos + 9;
    size_t end = out.find_first_of("&#", start);
    if (end == std::string::npos) end = out.size();
    out.replace(start, end - start, "xxxxx");
    // Continues after the inserted "xxxxx", so several password parameters are all replaced.
    pos = start + 5;
  }
  // user:password@ in the authority
  auto scheme = out.find("://");
  if (scheme != std::string::npos) {
    auto auth_end = out.find_first_of("/?#", scheme + 3);
    // The search ends where the authority does, so an '@' in the path or query isn't taken for the
    // end of user information.
    auto at = out.rfind('@', auth_end == std::string::npos ? out.size() : auth_end);
    if (at != std::string::npos && at > scheme) {
      auto colon = out.find(':', scheme + 3);
      if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, "xxxxx");
    }
  }
  return out;
}

}  // namespace kuvra::storage::redis
