#pragma once
// Private to the view layer and the web engine's extension: the size a picture claims in its
// header, read before a page gets its bytes. A web engine decodes a picture to width x height x
// 4 bytes whatever the file's own size (a PNG of a few hundred bytes can claim 20000 x 20000
// pixels), so what the program hands a page is weighed by that. Reads only the bytes given,
// allocates nothing, depends on nothing; any thread.
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat::ui::detail {

struct PictureSize {
    enum class Kind {
        NotAPicture, // none of the formats below by its first bytes (text, a style sheet, a video)
        Sized,       // a picture whose width and height were read
        Unreadable,  // a picture by its first bytes whose size the bytes given do not tell
    };
    Kind kind = Kind::NotAPicture;
    const char* format = ""; // "PNG", "JPEG", "GIF", "WebP", "BMP", "ICO", "AVIF"
    uint32_t width = 0, height = 0;
    std::string why; // Unreadable: what was missing or wrong

    // What the engine needs to hold it decoded, at 4 bytes a pixel (0 unless Sized).
    uint64_t decodedBytes() const { return kind == Kind::Sized ? uint64_t(width) * height * 4 : 0; }
};

// Whether the bytes given are the whole file or only its first bytes. Where a file's frames or
// boxes go on past a head (a GIF's, a WebP's, an AVIF's), a frame after it may be the largest:
// such a head is Unreadable, and the caller reads on or refuses.
enum class Given { WholeFile, Head };

// Every format the web engine decodes: PNG (and APNG), JPEG, GIF, WebP, BMP, ICO and CUR, AVIF.
// For pictures that hold several (an icon's entries, GIF and WebP frames), the largest extent.
PictureSize readPictureSize(const uint8_t* data, size_t size, Given given);

// What the program lets one picture and one page's pictures take, decoded. A web process is
// ended once it passes kWebProcessMegabytes, which holds the engine (about 200 MB), its pages and
// their pictures: one page's pictures may take a quarter of it, one picture a sixteenth (40 MiB,
// 4096 x 2560 pixels). Its memory is looked at now and then, so a page that takes hundreds of
// megabytes a second passes the bound before it ends: the looks come often enough that it never
// reaches kWebProcessCeilingMegabytes (growing up to 4 GiB/s), well under 1 GB.
inline constexpr unsigned kWebProcessMegabytes = 640;
inline constexpr unsigned kWebProcessCeilingMegabytes = kWebProcessMegabytes * 7 / 5;
static_assert(uint64_t(kWebProcessCeilingMegabytes) << 20 < 1000000000);
inline constexpr uint64_t kPageDecodedBytes = uint64_t(kWebProcessMegabytes) << 20 >> 2;
inline constexpr uint64_t kPictureDecodedBytes = uint64_t(kWebProcessMegabytes) << 20 >> 4;
// Bytes of a picture read to find its size: a JPEG's or AVIF's may come after its metadata.
inline constexpr size_t kPictureHeaderBytes = size_t(1) << 20;

// Why a picture may not go to a page that has taken `pageTaken` decoded bytes so far (empty: it
// may, and its decodedBytes() count from then on). Not a picture: always empty.
std::string pictureRefusal(const PictureSize& picture, uint64_t pageTaken);

} // namespace plat::ui::detail
