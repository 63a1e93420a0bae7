#pragma once
// JSON forms of the records, members in the order the client documents.
#include "store.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <vector>

namespace hsrv {

boost::json::object userJson(const UserRec& u, bool self);
boost::json::object messageJson(const MessageRec& m, bool withType);
boost::json::object groupJson(const GroupRec& g);
boost::json::object momentJson(const MomentRec& m);
boost::json::object friendRequestJson(const FriendRequestRec& r);
boost::json::object applyJson(const ApplyRec& a);
boost::json::object searchGroupJson(const GroupRec& g);

// {"type": type}, to which an event's members are added.
boost::json::object event(const char* type);
boost::json::array strArray(const std::vector<std::string>& v);

}  // namespace hsrv
