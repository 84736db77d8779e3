/*
 * Tests the two entry points of UploadPath: LocationCode, which picks a location code out of a
 * cookie string, and Build, which assembles the upload address from a cookie, a prefix, a service
 * number, a date, a time and a token. Each test is table-driven, and each failing row prints its
 * input.
 */
#include "UploadPath.h"

#include <gtest/gtest.h>

namespace {

struct LocationCase {
    const wchar_t* cookie;
    const wchar_t* code;
};

TEST(UploadPathTest, LocationCodeFromCookie) {
    // A value counts only when a ';' closes it, and this holds for the re-location name too (row
    // six). An empty cookie gives an empty code.
    const LocationCase cases[] = {
        {L"a=1; KESTREL_LOC=jp1; b=2", L"jp1"},
        {L"KESTREL_RE_LOC=kr2; KESTREL_LOC=jp1;", L"kr2"},   // the re-location name wins
        {L"a=1; KESTREL_LOC=jp1", L""},                      // no ';' after the last name
        {L"KESTREL_LOC=us1; KESTREL_LOC=jp1; x=1", L"jp1"},  // the last occurrence counts
        {L"KESTREL_RE_LOC=; KESTREL_LOC=jp1;", L"jp1"},      // an empty value falls through
        {L"KESTREL_RE_LOC=kr2", L""},
        {L"", L""},
    };
    for (const LocationCase& c : cases) {
        EXPECT_EQ(UploadPath::LocationCode(c.cookie), c.code)
            << "cookie: " << testing::PrintToString(c.cookie);
    }
}

struct PathCase {
    int service;
    const wchar_t* path;
};

TEST(UploadPathTest, PathNamesProductFolderPerService) {
    // Services 0 and 1 get a product folder and a file-name prefix, but service 2 gets neither, so
    // its name starts with '_'. The resource name joins the date and the time: 20240131 + 235959.
    const PathCase cases[] = {
        {0, L"k/Corvane/r/KST-jp1_20240131/Ferrow-PC/Ferrow_235959_abc123?resourceName=20240131235959.zip"},
        {1, L"k/Corvane/r/KST-jp1_20240131/Lumbra-PC/Lumbra_235959_abc123?resourceName=20240131235959.zip"},
        {2, L"k/Corvane/r/KST-jp1_20240131/_235959_abc123?resourceName=20240131235959.zip"},
    };
    for (const PathCase& c : cases) {
        EXPECT_EQ(
            UploadPath::Build(L"KESTREL_LOC=jp1; s=1", L"KST", c.service, L"20240131", L"235959", L"abc123"),
            c.path)
            << "service " << c.service;
    }
}

TEST(UploadPathTest, NoCookieNoPath) {
    // With no location code, Build gives an empty string rather than an address with an empty
    // location.
    EXPECT_EQ(UploadPath::Build(L"", L"KST", 0, L"20240131", L"235959", L"abc123"), L"");
}

TEST(UploadPathTest, CookieValuesCannotLeaveTheirPlaceInTheAddress) {
    // '/', '?' and '#' in the cookie value and in the token are percent-encoded (%2F, %3F, %23)
    // while '.' stays, so "../" becomes "..%2F" inside its own segment.
    const std::wstring path =
        UploadPath::Build(L"KESTREL_LOC=../x/y?z#w; s=1", L"KST", 0, L"20240131", L"235959", L"t/../1");
    EXPECT_EQ(path,
              L"k/Corvane/r/KST-..%2Fx%2Fy%3Fz%23w_20240131/Ferrow-PC/Ferrow_235959_t%2F..%2F1"
              L"?resourceName=20240131235959.zip");
}

}  // namespace
