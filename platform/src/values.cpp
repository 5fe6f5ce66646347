/*
 * Turns error codes into fixed text names and compares element handles by value. A handle made
 * here holds its id behind a shared const pointer; two handles match when epoch, pid and node
 * agree, and one without an id matches only another without one.
 */
#include "platform/ax.hpp"

namespace platform::ax {

std::string_view error_name(Error error) {
    switch (error) {
    case Error::success: return "success";
    case Error::failure: return "failure";
    case Error::attribute_unsupported: return "attributeUnsupported";
    case Error::no_value: return "noValue";
    case Error::cannot_complete: return "cannotComplete";
    case Error::api_disabled: return "apiDisabled";
    case Error::invalid_element: return "invalidElement";
    case Error::not_implemented: return "notImplemented";
    }
    return "failure";
}

Element Element::make(Id id) {
    Element out;
    out.m_id = std::make_shared<const Id>(id);
    return out;
}

bool Element::operator==(const Element& other) const {
    if (!m_id || !other.m_id) return m_id == other.m_id;
    return m_id->epoch == other.m_id->epoch && m_id->pid == other.m_id->pid &&
           m_id->node == other.m_id->node;
}

} // namespace platform::ax
