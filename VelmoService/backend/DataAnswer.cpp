#include "DataAnswer.h"

#include <string>
#include <utility>

using nlohmann::json;

bool liveIdFromJson(const json& value, int32_t& id) {
    int64_t n = 0;
    if (!jsonNumberOrBool(value, n)) return false;
    id = static_cast<int32_t>(static_cast<uint32_t>(n));
    return true;
}

namespace {

const char kPeers[] = "peers";
const char kLivePeers[] = "live_peers";

// One value built from the parser's events by the library's own builder, so
// that a member or an element reads exactly as in the whole parsed value.
// Reused from value to value: at depth 0 the builder holds no reference into
// its value.
struct ValueBuilder {
    json value;
    nlohmann::detail::json_sax_dom_parser<json> dom{value, false};
    int depth = 0;

    json take() {
        json done = std::move(value);
        value = json();
        return done;
    }
};

// The parser's events for one data answer, sorted by where they fall: the
// root object's members, the elements of its lists, or the inside of a value
// being built.
class Reader {
public:
    explicit Reader(DataAnswer& answer) : answer(answer) {}

    bool null() {
        return value(Event::Scalar, [](auto& dom) { return dom.null(); });
    }
    bool boolean(bool v) {
        return value(Event::Scalar, [v](auto& dom) { return dom.boolean(v); });
    }
    bool number_integer(json::number_integer_t v) {
        return value(Event::Scalar, [v](auto& dom) { return dom.number_integer(v); });
    }
    bool number_unsigned(json::number_unsigned_t v) {
        return value(Event::Scalar, [v](auto& dom) { return dom.number_unsigned(v); });
    }
    bool number_float(json::number_float_t v, const json::string_t& text) {
        return value(Event::Scalar, [v, &text](auto& dom) { return dom.number_float(v, text); });
    }
    bool string(json::string_t& v) {
        return value(Event::Scalar, [&v](auto& dom) { return dom.string(v); });
    }
    bool binary(json::binary_t& v) {  // never in JSON text
        return value(Event::Scalar, [&v](auto& dom) { return dom.binary(v); });
    }
    bool start_object(size_t length) {
        if (place == Place::Start) {
            answer.value = json::object();
            place = Place::Members;
            return true;
        }
        return value(Event::Open, [length](auto& dom) { return dom.start_object(length); });
    }
    bool start_array(size_t length) {
        if (place == Place::AfterKey && (memberKey == kPeers || memberKey == kLivePeers)) {
            startList();
            return true;
        }
        return value(Event::Open, [length](auto& dom) { return dom.start_array(length); });
    }
    bool key(json::string_t& text) {
        if (place == Place::Members) {
            memberKey = text;
            place = Place::AfterKey;
            return true;
        }
        return builder.dom.key(text);
    }
    bool end_object() {
        if (place == Place::Members) {
            place = Place::Done;
            return true;
        }
        return feed(Event::Close, [](auto& dom) { return dom.end_object(); });
    }
    bool end_array() {
        if (place == Place::List) {
            place = Place::Members;
            return true;
        }
        return feed(Event::Close, [](auto& dom) { return dom.end_array(); });
    }
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    enum class Place {
        Start,     // before the root
        Whole,     // building a root that is not an object
        Members,   // between the root object's members
        AfterKey,  // after a member's key, before its value
        Member,    // building a member's value
        List,      // between the elements of a list
        Element,   // building a list's element
        Done,
    };
    enum class Event { Scalar, Open, Close };

    DataAnswer& answer;
    Place place = Place::Start;
    std::string memberKey;
    bool listOfPeers = false;  // the open list is "peers", else "live_peers"
    ValueBuilder builder;

    // A value starts: where it belongs decides what is built.
    template <typename Forward>
    bool value(Event event, Forward&& forward) {
        if (place == Place::Start) {
            place = Place::Whole;
        } else if (place == Place::AfterKey) {
            // A list given as another kind is read from the value; an earlier
            // array of the same key is superseded.
            AnswerLists& lists = answer.lists;
            if (memberKey == kPeers) {
                lists.peersRead = false;
                std::vector<peerRecord>().swap(lists.peers);
            } else if (memberKey == kLivePeers) {
                lists.liveRead = false;
                lists.liveIds.clear();
                lists.liveUnreadable = false;
            }
            place = Place::Member;
        } else if (place == Place::List) {
            place = Place::Element;
        }
        return feed(event, std::forward<Forward>(forward));
    }

    template <typename Forward>
    bool feed(Event event, Forward&& forward) {
        if (!forward(builder.dom)) return false;
        if (event == Event::Open) {
            ++builder.depth;
            return true;
        }
        if (event == Event::Close) --builder.depth;
        if (builder.depth == 0) finish();
        return true;
    }

    void startList() {
        AnswerLists& lists = answer.lists;
        listOfPeers = memberKey == kPeers;
        // The last of repeated keys wins, as in the whole value.
        answer.value.erase(memberKey);
        if (listOfPeers) {
            lists.peersRead = true;
            std::vector<peerRecord>().swap(lists.peers);
        } else {
            lists.liveRead = true;
            lists.liveIds.clear();
            lists.liveUnreadable = false;
        }
        place = Place::List;
    }

    // A whole value is built: the root, a member or a list's element.
    void finish() {
        switch (place) {
            case Place::Whole:
                answer.value = builder.take();
                place = Place::Done;
                break;
            case Place::Member:
                answer.value[memberKey] = builder.take();
                place = Place::Members;
                break;
            case Place::Element: {
                const json element = builder.take();
                AnswerLists& lists = answer.lists;
                if (listOfPeers) {
                    peerRecord record;
                    peerRecordFromJson(record, element);
                    lists.peers.push_back(std::move(record));
                } else if (int32_t id = 0; liveIdFromJson(element, id)) {
                    lists.liveIds.insert(id);
                } else {
                    lists.liveUnreadable = true;
                }
                place = Place::List;
                break;
            }
            default:
                break;
        }
    }
};

}  // namespace

bool DataAnswer::read(std::string_view text) {
    *this = DataAnswer{};
    bool parsed = false;
    {
        Reader reader(*this);
        try {
            parsed = json::sax_parse(text.begin(), text.end(), &reader);
        } catch (const json::exception&) {
            parsed = false;
        }
    }
    if (!parsed) *this = DataAnswer{};
    return parsed;
}
