#pragma once
// The messages an ad page sends the client: navigations to the bridge URL whose path names a
// function and its arguments ("close", "tracking/event/start", ...). Read apart from the view
// so that any URL a page may make can be tried against the reader.
#include <string>

#include "platform/ValueFwd.h"

namespace ads {

// The rest of a bridge URL after its prefix, split on "/": the first component that decodes is
// "functionName", the following ones pairs of key and percent-decoded value. A value that is
// not percent-encoded UTF-8 is dropped with a log line, as is a last key without a value.
plat::Value RZParseNativeURL(const std::string& rest);

} // namespace ads
