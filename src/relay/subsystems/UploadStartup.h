#pragma once
// The uploads' part of the relay's start-up: the upload manager, the
// file-upload plug-in and the two upload clean-up tasks.
//
//   std::unique_ptr<UploadManager> manager = StartUploadManager(parentRequester, managerLog);   // may be null
//   PostFileOptionsManager uploadOptions;
//   RegisterPostFileCleanupTasks(scheduler, uploadOptions);
//   RegisterUploadPlugIns(plugIns, uploadOptions, parentRequester);
//   ...
//   StopUploadManager(objects, 30);    // shutdown, before anything it uses goes
//
// The objects handed in must outlive the scheduler and the server run.
#include <cstdint>
#include <memory>

class HTTPPlugInTable;
class HTTPRequester;
class PostFileOptionsManager;
struct RelayObjects;
class TaskScheduler;
class UploadManager;
class UploadManagerLog;

// Null when the UploadManager ParentURL setting is empty. Otherwise a running
// manager pointed at the ParentRelayHost setting, sending through the
// parent requester.
std::unique_ptr<UploadManager> StartUploadManager(HTTPRequester& parentRequester, UploadManagerLog& log);

// Shutdown: stops the objects' upload manager, waiting `seconds` at most for
// its worker to end, and destroys it. A worker still busy then (a chunk to a
// parent that does not answer) is left to the process's end together with
// what it uses, the manager, its log and the parent requester: they leave
// the objects but are never destroyed, so the worker never touches freed
// memory. True when the worker ended (or there was no manager).
bool StopUploadManager(RelayObjects& objects, std::uint32_t seconds);

// Logs the age limits ("PostFileCleanup enabled, delete files older than 72
// hours") and registers "FailedUploadCleanupIntervalMinutes", and with
// _VLTRelay_PostFile_Ingest on "TransientCleanupIntervalMinutes" too.
void RegisterPostFileCleanupTasks(TaskScheduler& scheduler, PostFileOptionsManager& options);

// The file-upload plug-in under "PostFile" and "cgi-bin/zodudiveve/PostFile.exe".
void RegisterUploadPlugIns(HTTPPlugInTable& plugIns, PostFileOptionsManager& options, HTTPRequester& parentRequester);
