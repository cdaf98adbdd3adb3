/*
 * Parses JSON text with the nlohmann library for either the plain or the key-order-keeping JSON
 * type, and refuses documents nested deeper than MAX_DEPTH. A parser callback watches each opening
 * object or array, and the result carries the reason for any failure in error.
 */
#include "core/common/json_util.h"

namespace velloran::json_util {

template <typename Json> Json parse(std::string_view text, ParseError& error)
{
    bool too_deep = false;
    // Refusing a container keeps it from being built; the parser itself needs no stack per level.
    const typename Json::parser_callback_t limit = [&too_deep](int depth, typename Json::parse_event_t event, Json&) {
        const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        if (opens && depth >= MAX_DEPTH)
            too_deep = true;
        return !too_deep;
    };
    // Passing false makes invalid text yield a discarded value instead of throwing.
    Json value = Json::parse(text, limit, false);
    if (too_deep)
        error = ParseError::too_deep;
    else if (value.is_discarded())
        error = ParseError::not_json;
    else
        error = ParseError::none;
    // A document refused for depth is returned as discarded too, never as a partly built value.
    return error == ParseError::none ? value : Json(Json::value_t::discarded);
}

// Explicit instantiations let the header declare the template without its body and still link for
// both JSON types.
template nlohmann::json parse<nlohmann::json>(std::string_view, ParseError&);
template nlohmann::ordered_json parse<nlohmann::ordered_json>(std::string_view, ParseError&);

} // namespace velloran::json_util
