#pragma once

#include <string>

// Where the reference server answers. The defaults are the paths the collection components send
// to; each can be changed on the server's command line for a component that is configured
// differently.
struct DevRoutes {
    // GET with "?ticketId=..." answers the command stored for that ticket, or 204.
    std::string commandPath = "/skein/v1/command";
    // PUT or POST of a log package below this prefix; the rest of the path names the stored file.
    std::string storagePrefix = "/storage/";
    // POST of one JSON feedback report.
    std::string feedbackPath = "/skein/v1/feedback";
    // GET <updatePrefix><source> answers the update description stored for that source.
    std::string updatePrefix = "/update/";
    // GET of a tool package, its signature or its manifest: the file of that name in the data
    // folder's "packages" folder.
    std::string toolPackagePrefix = "/skein/packages/";
    // GET <packagePrefix><name> answers the package of that name, in byte ranges.
    std::string packagePrefix = "/package/";
};
