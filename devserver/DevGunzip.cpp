/*
 * Inflates a gzip body in 64 KiB reads and returns kTooLarge as soon as a read would pass `limit`;
 * a bad stream or any exception gives kBroken.
 */
#include "DevGunzip.h"

#include <Poco/Exception.h>
#include <Poco/InflatingStream.h>

#include <sstream>

GunzipResult Gunzip(const std::string& body, std::int64_t limit, std::string& out) {
    out.clear();
    try {
        std::istringstream compressed(body);
        Poco::InflatingInputStream in(compressed, Poco::InflatingStreamBuf::STREAM_GZIP);
        char buffer[64 * 1024];
        while (in) {
            in.read(buffer, sizeof buffer);
            const auto got = in.gcount();
            if (got <= 0) break;
            // The check comes before the append, so `out` never exceeds `limit`: with limit 100
            // and 80 bytes kept, a 30-byte read stops here.
            if (static_cast<std::int64_t>(out.size()) + got > limit) return GunzipResult::kTooLarge;
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return in.bad() ? GunzipResult::kBroken : GunzipResult::kDone;
    } catch (const Poco::Exception&) {
        return GunzipResult::kBroken;
    } catch (const std::exception&) {
        return GunzipResult::kBroken;
    }
}
