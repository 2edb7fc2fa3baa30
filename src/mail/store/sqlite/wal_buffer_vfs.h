#pragma once
// A file layer under SQLite that gathers the frames a transaction appends to
// the write-ahead log and hands them to the file in large writes. SQLite
// writes each frame as two system calls (its header, then the page), and a
// sync batch of a hundred messages appends a few hundred frames; gathered, a
// commit costs a handful of writes.
//
// The frames of a transaction are written out before its commit frame, and
// the commit frame goes straight to the file, so every commit is in the file
// before SQLite publishes it to other connections, as without this layer. A
// read, size, truncate, sync or close of the log writes out what is gathered
// first. Everything else, and every other file, goes to the default layer
// unchanged.
namespace tevra::sqlite {

// The layer's name for sqlite3_open_v2, registered on first use; nullptr when
// it could not be registered (the default layer then serves).
[[nodiscard]] const char* wal_buffer_vfs();

}  // namespace tevra::sqlite
