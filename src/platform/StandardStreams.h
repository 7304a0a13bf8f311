#pragma once
// Standard output and standard error, as every line of ours reaches them. Whoever reads them (a
// terminal, a launcher that captures them, a pager) may stop reading at any moment, and a pipe
// then fills: no line may hold the thread that writes it, and with it a frame or the way out.
// So a line goes out in a write that never waits, or is dropped: the dropped lines are counted,
// and their count is said in one line once the output takes lines again. A reader that is gone
// (a pager quit, `| head`) drops every line alike; nothing ends the program for it.
//
// How a line avoids the wait depends on what the output is: a pipe or a terminal is written
// through a description of its own that does not block (the starter's shares the pipe but keeps
// its own flags), a socket with a send that does not wait, a file or a device as it is (a write
// there fails or ends by itself; a full disk drops the line like a full pipe).
//
// Any thread; writeFromSignalHandler() from a signal handler.
#include <cstddef>
#include <string_view>

namespace plat {

enum class StandardStream { Output = 1, Error = 2 };

// Writes `line` and a line feed. False when it was dropped, or only its beginning went out (the
// next line that goes out then starts on a line of its own).
bool writeLine(StandardStream stream, std::string_view line);

// printf-style: the text formatted and written as writeLine() writes it, a line feed that ends it
// not doubled (a text of several lines goes in one write).
bool printLine(StandardStream stream, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The lines dropped on `stream` whose count has not been said yet.
size_t droppedLines(StandardStream stream);

// Async-signal-safe: `text` in one write that never waits; counted with the dropped lines when
// the output cannot take it now.
void writeFromSignalHandler(StandardStream stream, const char* text, size_t size);

// Descriptors 0, 1 and 2 that are closed are opened on /dev/null, so that no file opened later
// gets one of their numbers and, with it, the lines meant for the output. Each program of ours
// does it first (prepareStandardStreams); the clients do it again where they start, for a host
// of theirs that does not. Any thread.
void fillStandardDescriptors();

// What each program of ours does first, before it starts a thread or opens a file:
// - descriptors 0, 1 and 2 that are closed are opened on /dev/null, so that no file the program
//   opens later gets one of their numbers and, with it, the lines meant for the output;
// - standard output and standard error, where they are a pipe or a terminal, are put on a
//   description of their own that does not block, so that the libraries' own writes (GLib's,
//   Mesa's, the web engine's) never wait either: a line such a write cannot place is lost without
//   being counted. The starter's description, which a launcher may share, is left as it was;
// - a write to a pipe whose reader is gone (SIGPIPE) or past the file size limit (SIGXFSZ) fails
//   where it is made, and is said there, instead of ending the program. The programs it starts
//   get both back at their default (spawnQuietly).
void prepareStandardStreams();

} // namespace plat
