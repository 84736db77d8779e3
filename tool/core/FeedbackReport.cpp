/*
 * Assembles the report as a jsoncpp object from the fields, adds optional members only when they
 * are set, and writes it compactly; LogList makes the one-element array that a caller puts in
 * Fields::logs.
 */
#include "FeedbackReport.h"

#include <json/writer.h>

#include "StringConvert.h"

std::string FeedbackReport::Build(const Fields& fields) {
    Json::Value report(Json::objectValue);
    report["selfId"] = Json::Int64(fields.selfId);
    report["ticketId"] = fields.ticketId;
    report["deviceId"] = fields.deviceId;
    report["trackNo"] = fields.trackNo;
    // The member name is the feedback server's, spelling included.
    report["feebackTime"] = Json::Int64(fields.feedbackTime);
    report["receiveTime"] = Json::Int64(fields.receiveTime);
    // An action of -1 leaves the member out; any other value, such as 11 for agreed, is written as
    // it is.
    if (fields.clientAction != kNoAction) {
        report["clientAction"] = fields.clientAction;
    }
    // A null or empty value leaves "logs" out, and so does any value that is not an array.
    if (fields.logs.isArray() && !fields.logs.empty()) {
        report["logs"] = fields.logs;
    }
    if (!fields.detailData.empty()) {
        report["detailData"] = fields.detailData;
    }

    // jsoncpp keeps object members sorted by name, so the compact text lists them in name order.
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, report) + "\n";
}

Json::Value FeedbackReport::LogList(const LogEntry& entry) {
    Json::Value log(Json::objectValue);
    log["fileName"] = WStringToString(entry.zipFileName);
    log["path"] = WStringToString(entry.logUrl);
    // Sizes and times are written as 64-bit integers, so an unset -1 appears as -1 in the report.
    log["size"] = Json::Int64(entry.size);
    log["collectStartTime"] = Json::Int64(entry.collectStartTime);
    log["collectEndTime"] = Json::Int64(entry.collectEndTime);
    log["detail"] = entry.detail;
    Json::Value logs(Json::arrayValue);
    logs.append(log);
    return logs;
}
