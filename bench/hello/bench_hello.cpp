// Decoding the "hello" snapshot: Boost.JSON parse alone against parse + HelloMessage::fromJson,
// on a realistic snapshot generated here (hall, direct conversations, groups, moments).
// The goal is parse + decode at most 2x parse alone, the parse alone being the one the decoder
// itself runs (into one arena); the verdict line prints that ratio.

#include "json_read.h"
#include "records.h"
#include "verdict.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <boost/json.hpp>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <unistd.h>

namespace json = boost::json;

namespace {

// Chinese, ASCII and emoji together, so the strings hold one-, three- and four-byte UTF-8
// sequences.
const char* const kPhrases[] = {
    "你好",
    "今天天气不错",
    "晚上一起吃饭吗？",
    "ok",
    "see you at 8",
    "收到",
    "哈哈哈哈",
    "the build is green again 🎉",
    "明天的会议改到下午三点",
    "can you review my PR",
    "好的，没问题",
    "周末去爬山",
    "lol",
    "这个问题我来看一下",
    "deploying to staging now",
    "👍",
    "稍等一下",
};

// Joins between minWords and maxWords phrases, both limits included, with spaces; a "word" here is
// a whole phrase. The generator is passed by reference, so each call continues one random
// sequence, and adding or moving a call changes all text generated after it.
std::string text(std::mt19937& rng, int minWords, int maxWords)
{
    std::uniform_int_distribution<int> words(minWords, maxWords);
    // The upper limit is inclusive, hence the - 1 to stay inside the table.
    std::uniform_int_distribution<size_t> pick(0, std::size(kPhrases) - 1);
    std::string out;
    for (int i = words(rng); i > 0; --i) {
        if (!out.empty())
            out += ' ';
        out += kPhrases[pick(rng)];
    }
    return out;
}

// Six digits for all the indexes used here, so ids have equal length. Index 0, "u100000", is the
// account itself.
std::string userId(int i)
{
    return "u" + std::to_string(100000 + i);
}

// seq must be unique across the whole snapshot, as it makes the id. It also picks the variants:
// multiples of 37 come from a bot, multiples of 15 carry an image, and 555 is the first to do
// both.
json::object message(std::mt19937& rng, int seq, const std::string& from, std::int64_t time)
{
    json::object m;
    m["id"] = "m" + std::to_string(seq);
    m["from"] = from;
    // Drops the leading "u": "u100007" becomes "用户100007". from must not be empty, since substr(1)
    // would throw.
    m["fromName"] = "用户" + from.substr(1);
    m["fromAvatar"] = "/uploads/avatars/" + from + ".png";
    if (seq % 37 == 0) {
        m["fromRole"] = "bot";
        m["fromBot"] = true;
    }
    m["content"] = text(rng, 1, 8);
    if (seq % 15 == 0)
        m["images"] = json::array{"/uploads/img/" + std::to_string(seq) + ".jpg"};
    m["time"] = time;
    return m;
}

// Builds 25 500 messages (500 in the hall, 50 groups and 200 direct rooms of 100 each) and 300
// moments as a JSON tree, then returns it as text.
std::string makeSnapshot()
{
    // A fixed seed gives the same snapshot in each run of a build, so figures from different runs
    // are comparable.
    std::mt19937 rng(42);
    const std::int64_t t0 = 1765000000000;
    int seq = 0;
    json::object hello;
    hello["type"] = "hello";
    hello["self"]
        = json::object{{"id", userId(0)}, {"username", "张三"},         {"avatar", "/uploads/avatars/u100000.png"},
                       {"role", "user"},  {"createdAt", t0 - 86400000}, {"totpEnabled", false}};
    hello["maxOnline"] = 512;
    hello["isAdmin"] = false;
    hello["hallName"] = "Halcyra 大厅";
    hello["announcement"] = "欢迎来到 Halcyra！请文明发言。";

    json::array hall;
    for (int i = 0; i < 500; ++i)
        hall.push_back(message(rng, ++seq, userId(i % 300), t0 + i * 1000));
    hello["globalMsgs"] = std::move(hall);

    json::array groups;
    json::object groupMsgs;
    for (int g = 0; g < 50; ++g) {
        const std::string gid = "g" + std::to_string(g);
        json::array members, names, avatars;
        for (int k = 0; k < 20; ++k) {
            // Twenty consecutive users, wrapping at 300: group 49 starts at index 343 % 300 = 43.
            // The three arrays are parallel, so entry k of each describes the same member.
            members.push_back(json::string(userId((g * 7 + k) % 300)));
            names.push_back(json::string("成员" + std::to_string(k)));
            avatars.push_back(json::string("/uploads/avatars/" + userId((g * 7 + k) % 300) + ".png"));
        }
        groups.push_back(json::object{{"id", gid},
                                      {"name", "项目组 " + std::to_string(g)},
                                      {"owner", userId(g)},
                                      {"members", members},
                                      {"memberNames", names},
                                      {"memberAvatars", avatars},
                                      {"avatar", nullptr},
                                      {"createdAt", t0 - g}});
        json::array msgs;
        for (int i = 0; i < 100; ++i) {
            json::object m = message(rng, ++seq, userId((g + i) % 300), t0 + i * 5000);
            m["gid"] = gid;
            msgs.push_back(std::move(m));
        }
        groupMsgs[gid] = std::move(msgs);
    }
    hello["groups"] = std::move(groups);

    json::array friends;
    json::object dmRooms;
    // Starts at 1 because index 0 is the account, which cannot be its own friend.
    for (int d = 1; d <= 200; ++d) {
        friends.push_back(json::object{{"id", userId(d)},
                                       {"username", "好友" + std::to_string(d)},
                                       {"avatar", "/uploads/avatars/" + userId(d) + ".png"},
                                       {"role", "user"},
                                       {"banned", false},
                                       {"createdAt", t0 - d * 1000}});
        json::array msgs;
        for (int i = 0; i < 100; ++i) {
            // Even messages are the account's own, odd ones the friend's; "to" names the other
            // side.
            const bool mine = i % 2 == 0;
            json::object m = message(rng, ++seq, mine ? userId(0) : userId(d), t0 + i * 7000);
            m["to"] = mine ? userId(d) : userId(0);
            msgs.push_back(std::move(m));
        }
        // The key is both ids joined by "_", the account's first: "u100000_u100001". With ids of
        // equal length that is also their string order.
        dmRooms[userId(0) + "_" + userId(d)] = std::move(msgs);
    }
    hello["friends"] = std::move(friends);
    // Index 301 lies outside the 0 to 299 used elsewhere, so the request comes from someone who
    // appears nowhere else.
    hello["pendingRequests"] = json::array{
        json::object{{"id", "r1"}, {"from", userId(301)}, {"fromName", "路人"}, {"fromAvatar", nullptr}, {"time", t0}}};
    hello["groupApplyRequests"] = json::array{};
    hello["dmRooms"] = std::move(dmRooms);
    hello["groupMsgs"] = std::move(groupMsgs);

    json::array moments;
    // The remainders vary the size of each post: p = 11 has 11 likes, 5 comments and 3 images,
    // while every twelfth post, from p = 0, has three empty arrays.
    for (int p = 0; p < 300; ++p) {
        json::array likes, comments;
        for (int k = 0; k < p % 12; ++k)
            likes.push_back(json::string(userId((p + k) % 300)));
        for (int k = 0; k < p % 6; ++k)
            comments.push_back(json::object{{"author", userId((p * 3 + k) % 300)},
                                            {"authorName", "评论者" + std::to_string(k)},
                                            {"text", text(rng, 1, 5)},
                                            {"time", t0 + p * 60000 + k}});
        json::array images;
        for (int k = 0; k < p % 4; ++k)
            images.push_back(json::string("/uploads/moments/" + std::to_string(p) + "_" + std::to_string(k) + ".jpg"));
        moments.push_back(json::object{{"id", "p" + std::to_string(p)},
                                       {"author", userId(p % 300)},
                                       {"authorName", "作者" + std::to_string(p)},
                                       {"authorAvatar", "/uploads/avatars/" + userId(p % 300) + ".png"},
                                       {"text", text(rng, 3, 20)},
                                       {"images", images},
                                       {"time", t0 + p * 60000},
                                       {"likes", likes},
                                       {"comments", comments}});
    }
    hello["moments"] = std::move(moments);
    return json::serialize(hello);
}

// Built on the first call and kept. main makes that call before the benchmarks run, so generating
// the text is never timed.
const std::string& snapshot()
{
    static const std::string s = makeSnapshot();
    return s;
}

void BM_ParseOnly(benchmark::State& state)
{
    const std::string& s = snapshot();
    for (auto _ : state) {
        // v is destroyed at the end of each pass, so freeing the tree is part of the measured
        // time, here and in the other two benchmarks.
        json::value v = json::parse(s);
        benchmark::DoNotOptimize(v);
    }
    // Lets the library print throughput: total bytes are the passes times the snapshot's size.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(s.size()));
}

// Parse alone with the arena the client's reader uses (jsonread::parseObject): the fair baseline.
void BM_ParseOnlyArena(benchmark::State& state)
{
    const std::string& s = snapshot();
    for (auto _ : state) {
        // A fresh arena per pass. The value shares ownership of it, so the arena's memory is
        // released in one go when v dies, before the next pass.
        json::value v = json::parse(s, json::make_shared_resource<json::monotonic_resource>());
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(s.size()));
}

void BM_ParseAndDecode(benchmark::State& state)
{
    const std::string& s = snapshot();
    for (auto _ : state) {
        // The same path as a real-time frame: parse to an object, then decode the records.
        const json::object o = jsonread::parseObject(s);
        HelloMessagePtr h = HelloMessage::fromJson(o);
        benchmark::DoNotOptimize(h);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(s.size()));
}

// Five repetitions each; the summary takes the best one (the "min" row), the figure least disturbed
// by other work on the machine.
double fastest(const std::vector<double>& v)
{
    // v must not be empty; with the repetitions set in configure it holds five values.
    return *std::min_element(v.begin(), v.end());
}

void configure(benchmark::internal::Benchmark* b)
{
    // The summary depends on two settings here: ReportRuns looks for the name "min" and divides by
    // 1 000 because the unit is milliseconds. Change them together.
    b->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true)->ComputeStatistics("min", fastest);
}

// The function names double as the keys main looks up after the run, so renaming one means
// changing it there too.
BENCHMARK(BM_ParseOnly)->Apply(configure);
BENCHMARK(BM_ParseOnlyArena)->Apply(configure);
BENCHMARK(BM_ParseAndDecode)->Apply(configure);

// Console output as usual, plus the best CPU time per iteration of each benchmark for the closing
// summary. CPU time, not wall time: the figures stay meaningful on a machine shared with other work.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    using ConsoleReporter::ConsoleReporter;
    // Keyed by benchmark function name; filled while the benchmarks run and read by main
    // afterwards.
    std::map<std::string, double> secondsPerIteration;

    void ReportRuns(const std::vector<Run>& runs) override
    {
        // Keeps just the "min" aggregate of runs without an error. The adjusted time comes in the
        // benchmark's unit, so 50 ms is stored as 0.05 s.
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min" && !r.error_occurred)
                secondsPerIteration[r.run_name.function_name] = r.GetAdjustedCPUTime() / 1e3;  // ms
        // The base class still has to be called, as it prints the table.
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    // Removes the library's own flags from argv; whatever is left over counts as a mistake and
    // ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    {
        // Check once that the snapshot decodes completely before timing it.
        const HelloMessagePtr h = HelloMessage::fromJson(jsonread::parseObject(snapshot()));
        // The counts to expect are 500 hall messages, 200 direct rooms, 50 group rooms and 300
        // moments; other numbers mean that the decoder or the generator has changed.
        std::printf("snapshot: %.2f MB, %lld hall, %zu dm rooms, %zu group rooms, %lld moments\n",
                    double(snapshot().size()) / 1e6, (long long)h->globalMsgs->size(), h->dmRooms->size(),
                    h->groupMsgs->size(), (long long)h->moments->size());
    }
    // Colours only on a terminal, so that `make bench | tee` stays readable.
    SummaryReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                   : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const auto& t = reporter.secondsPerIteration;
    // All three figures are needed, since at() below throws on a missing key.
    if (!t.count("BM_ParseOnly") || !t.count("BM_ParseOnlyArena") || !t.count("BM_ParseAndDecode"))
        return 0;  // filtered run: no summary
    // Judged against the parse the decoder itself runs (into one arena), so the ratio is what the
    // record decoding adds; the default parse, with a heap block per node, is shown for scale only.
    const double mb = double(snapshot().size()) / 1e6;
    const double plain = t.at("BM_ParseOnly");
    const double arena = t.at("BM_ParseOnlyArena");
    const double decode = t.at("BM_ParseAndDecode");
    // Megabytes over seconds: a 10 MB snapshot parsed in 0.05 s would be 200 MB/s.
    std::printf("summary (best CPU time of 5): arena parse alone %.1f MB/s (default parse %.1f MB/s), "
                "parse+decode %.1f MB/s\n",
                mb / arena, mb / plain, mb / decode);
    // These are ratios of times, so lower is better: 70 ms against an arena parse of 40 ms is
    // 1.75x, inside the goal.
    std::printf("summary: ratio parse+decode / arena parse alone %.2fx (goal <= 2.00x); "
                "against the default parse %.2fx\n",
                decode / arena, decode / plain);
    bench::verdict("bench_hello", "hello snapshot, parse+decode / arena parse alone (best CPU time of 5)",
                   decode / arena, "<=", 2.0);
    // Success even when the goal is missed; the result is in the verdict line, not in the exit
    // code.
    return 0;
}
