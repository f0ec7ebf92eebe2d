/* HARLUNE's decoder as a library: MPEG-1 Layer I and Layer II audio (and the
 * low sampling rates of MPEG-2) decoded to 16-bit PCM, the same to the bit on
 * every machine.
 *
 * A decoder is made with its options, given one input (a file, reading
 * callbacks, or bytes fed to it as they come) and asked for one frame at a
 * time. Each frame comes with its PCM, one array per channel, valid until the
 * next call on the decoder. Decoders share nothing: several may run side by
 * side, each used by one thread at a time.
 *
 *     harlune_decoder* d;
 *     harlune_frame f;
 *     harlune_status s;
 *     if (harlune_decoder_new(&d, NULL) != HARLUNE_OK) return 1;
 *     if (harlune_open_file(d, "in.mp2") != HARLUNE_OK) return 1;
 *     while ((s = harlune_decode_frame(d, &f)) >= HARLUNE_OK && s != HARLUNE_END)
 *         for (int i = 0; i < f.samples; ++i) use(f.left[i], f.right[i]);
 *     harlune_decoder_free(d);
 */
#ifndef HARLUNE_H
#define HARLUNE_H

#include <stddef.h>
#include <stdint.h>

#define HARLUNE_VERSION_MAJOR 1
#define HARLUNE_VERSION_MINOR 0
#define HARLUNE_VERSION_PATCH 0
#define HARLUNE_VERSION_STRING "1.0.0"
/* MAJOR * 10000 + MINOR * 100 + PATCH, for comparisons at compile time. */
#define HARLUNE_VERSION_NUMBER (HARLUNE_VERSION_MAJOR * 10000 + HARLUNE_VERSION_MINOR * 100 + HARLUNE_VERSION_PATCH)

/* What the library exports: everything else in it is hidden. */
#if defined(_WIN32)
#define HARLUNE_API
#elif defined(__GNUC__)
#define HARLUNE_API __attribute__((visibility("default")))
#else
#define HARLUNE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct harlune_decoder harlune_decoder;

/* What a call did. The negative ones are failures. */
typedef enum harlune_status {
    HARLUNE_OK = 0,            /* done; of harlune_decode_frame: a frame decoded, its PCM */
    HARLUNE_NEED_MORE = 1,     /* fed input: the next frame needs more bytes (or harlune_feed_end) */
    HARLUNE_END = 2,           /* no frame is left */
    HARLUNE_CRC_FAILED = 3,    /* the frame failed its CRC: its PCM is silence */
    HARLUNE_DAMAGED = 4,       /* one frame's room of bytes that are no frame: a frame of silence */
    HARLUNE_NOT_PLAYED = 5,    /* a Layer III frame (or the reserved layer): counted, no PCM */
    HARLUNE_READ_ERROR = -1,   /* the input could not be read: decoding ends */
    HARLUNE_CANNOT_OPEN = -2,  /* the file cannot be opened */
    HARLUNE_CANNOT_SEEK = -3,  /* the input cannot go back that far (a stream keeps only its last bytes) */
    HARLUNE_BAD_ARGUMENT = -4, /* a null pointer, an option out of range, no input or a second one */
    HARLUNE_NO_MEMORY = -5
} harlune_status;

typedef struct harlune_options {
    int half_rate; /* nonzero: subbands 0..15 only, 16 samples a row, at half the rate */
    double level;  /* gain folded into the dequantization: 1.0 is 100 %, 0.01 to 9.99 */
} harlune_options;

/* Full rate, level 1.0. */
HARLUNE_API void harlune_default_options(harlune_options* options);

/* Input read through callbacks. */
typedef struct harlune_input {
    void* context; /* handed to each callback */
    /* Up to `size` bytes into `buffer`: the count, 0 at the end of the
     * data, -1 on a read error. Fewer than asked are taken for the end. */
    ptrdiff_t (*read)(void* context, void* buffer, size_t size);
    /* Makes the byte at `position` the next one read: 0 when done, -1 when
     * it cannot. NULL: the input is read forward only (a stream). */
    int (*seek)(void* context, int64_t position);
    /* The input's length in bytes, -1 when unknown. NULL: unknown. */
    int64_t (*size)(void* context);
} harlune_input;

/* A frame as harlune_decode_frame hands it back. */
typedef struct harlune_frame {
    const int16_t* left;  /* channel 0's samples */
    const int16_t* right; /* channel 1's; left again for one channel */
    int samples;          /* per channel: 384 or 1152 (192 or 576 at half rate), 0 without PCM */
    int channels;         /* 1 or 2 */
    int sample_rate;      /* of the PCM: the stream's, halved at half rate */
    int layer;            /* 1, 2 or 3; 4 for the reserved code */
    int bitrate;          /* kbit/s by the header; 0 for free format */
    int mode;             /* 0 stereo, 1 joint stereo, 2 dual channel, 3 single channel */
    int crc_protected;    /* nonzero when the frame carries a CRC */
    int clipped;          /* samples saturated by the synthesis */
    int64_t number;       /* from the first frame of the input on, 0 first */
    int64_t position;     /* byte offset of its first byte in the input */
} harlune_frame;

/* A new decoder with `options` (NULL: the defaults) into *decoder. */
HARLUNE_API harlune_status harlune_decoder_new(harlune_decoder** decoder, const harlune_options* options);
/* Ends the decoder (NULL does nothing); a file it opened is closed. */
HARLUNE_API void harlune_decoder_free(harlune_decoder* decoder);

/* The input, one per decoder: a file by name ("-" is standard input, read
 * as a stream), callbacks (copied; the context must outlive the decoder),
 * or bytes fed to it. */
HARLUNE_API harlune_status harlune_open_file(harlune_decoder* decoder, const char* path);
HARLUNE_API harlune_status harlune_open_input(harlune_decoder* decoder, const harlune_input* input);
/* The next `size` bytes of a fed input (copied). The first call makes the
 * input fed. */
HARLUNE_API harlune_status harlune_feed(harlune_decoder* decoder, const void* bytes, size_t size);
/* No more bytes will come: the frames that the bytes fed hold are decoded
 * to the end. */
HARLUNE_API harlune_status harlune_feed_end(harlune_decoder* decoder);

/* The next frame into *frame. Of fed input, HARLUNE_NEED_MORE until the
 * bytes fed settle where the next frame is and what it holds; the frames
 * come as from all the bytes at once, however they were fed. */
HARLUNE_API harlune_status harlune_decode_frame(harlune_decoder* decoder, harlune_frame* frame);

/* The next harlune_decode_frame gives frame `number` (from the first frame
 * of the input on, 0 first), or the one at `seconds` in the time of the
 * input's first frame. Going back uses the positions of the frames found so
 * far, kept every 16 frames; going on decodes the frames between without
 * synthesis. A failure to go back (HARLUNE_CANNOT_SEEK) is told by that
 * harlune_decode_frame, which then goes on where the decoder stood. Of fed
 * input, a jump asked for while a frame waits for bytes (HARLUNE_NEED_MORE)
 * comes after that frame. */
HARLUNE_API harlune_status harlune_seek_frame(harlune_decoder* decoder, int64_t number);
HARLUNE_API harlune_status harlune_seek_seconds(harlune_decoder* decoder, double seconds);

/* What a status means, in a few words. */
HARLUNE_API const char* harlune_strerror(harlune_status status);
/* HARLUNE_VERSION_STRING of the library that runs. */
HARLUNE_API const char* harlune_version(void);

#ifdef __cplusplus
}
#endif

#endif /* HARLUNE_H */
