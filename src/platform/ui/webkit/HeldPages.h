#pragma once
// What the web engine module and its web-process extension agree on about held pages whose
// resources on servers the program fetches itself: the extension turns such a page's http and
// https requests into requests of kHeldScheme + the URL, which the engine module serves. And the
// pictures it keeps from pages' files, and a web process ended past its memory bound.
namespace plat::ui::webkit {

// "held-http://host/path" stands for "http://host/path" (and "held-https" for https).
inline constexpr char kHeldPrefix[] = "held-";
inline constexpr char kHeldHTTP[] = "held-http";
inline constexpr char kHeldHTTPS[] = "held-https";
// A message to a page: its parameter, a boolean, says whether its http and https requests go
// through the program from now on; the extension answers with a message of the same name.
inline constexpr char kHoldMessage[] = "pingpong-held-page";
// From the extension to the page's view: a picture file the page asked for was not loaded; its
// parameter, a string, says which and why.
inline constexpr char kPictureRefusedMessage[] = "pingpong-picture-refused";
// From the extension to a new page's view: its parameter, a string, is empty when the page's web
// process watches its own memory, or says why it cannot. The view answers with a message of the
// same name carrying one descriptor, a datagram socket's end: should the process end itself past
// its bound, it first sends there its resident size in bytes (a uint64_t), so that the view tells
// that end from a crash.
inline constexpr char kMemoryWatchMessage[] = "pingpong-memory-watch";
// The folder, beside the engine module, that holds the extension (and nothing else: WebKit
// loads every module in it into each web process).
inline constexpr char kExtensionFolder[] = "webkit-extension";

} // namespace plat::ui::webkit
