#pragma once
// The client's running mark: the single-instance guard, and what the
// service's client watch tests. The service makes the system-wide mark in its
// root-owned folder (root:velmo 0640); a client only opens it read-only and
// takes an exclusive flock on it. Until a service has
// made it, a client keeps a mark of its own user under $XDG_RUNTIME_DIR, so a
// second client of that user still refuses. Nothing is ever made in a folder
// that others may write to.
#include <string>

class NamedMutex;

struct ClientMarkPlaces {
    std::string systemMark;  // the service's file, e.g. /run/velmo/velmo.lock
    std::string runtimeDir;  // $XDG_RUNTIME_DIR; empty when unset
};

// The places of the program: the system mark and the environment's folder.
ClientMarkPlaces defaultClientMarkPlaces();

// What takeClientMark returns when the user's own mark is needed and
// XDG_RUNTIME_DIR is unset (or not an absolute path).
constexpr int kNoRuntimeDir = -1;

// Takes the mark. 0 when taken, EAGAIN when another client holds it,
// kNoRuntimeDir, else the errno of the failure; `path` names the file or
// folder concerned.
// The system mark is used whenever it exists and this user may lock it
// (root and the service's group); otherwise the user's own mark, in a folder
// that must be a real folder of this user that nobody else may write to.
int takeClientMark(NamedMutex& mark, const ClientMarkPlaces& places, std::string& path);
