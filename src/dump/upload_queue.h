// The run's uploads (-upload): whole dump files go to the upload thread in
// the order they were completed and are sent one after the other, beside
// the run and never while the target is held. Each file ends with one line
// saying whether it was uploaded; the local file is never changed.
//
// The run owns the thread: StartUploads before the first dump, then
// QueueDumpUpload from the dump threads, then FinishUploads at the end of
// the run, which waits for what is left (at most kUploadEndWaitMs, not at
// all after Ctrl+C or the cancel event), stops the rest and joins.
#pragma once

#include <windows.h>

#include <string>

#include "dump/dump_size.h"

struct MonitorConfiguration;
class CCorvaneWriteDump;

// How long the end of the run waits for the uploads still queued or running.
constexpr DWORD kUploadEndWaitMs = 300000;

// Starts the upload thread when the run uploads (UploadUrl set); 0, or the
// error that kept it from starting (then nothing is uploaded).
DWORD StartUploads(MonitorConfiguration& config);

// Hands the file at `path`, a dump of `request` of `kind` that passed its
// check and is closed, to the upload thread. It is opened now, so that the
// upload sends this file whatever happens to its name meanwhile. Nothing
// when the run does not upload.
void QueueDumpUpload(CCorvaneWriteDump* request, DumpSize kind, const std::wstring& path);

// The end of the run: waits for the queued and running uploads (their lines
// come out as they finish), stops them at once after a quit or when the
// wait is over, reports every one that did not get through, and joins the
// thread.
void FinishUploads(MonitorConfiguration& config);

// True while uploads are queued or running.
bool UploadsPending();
