/* Decodes an MPEG audio file to raw 16-bit stereo PCM (little-endian) on
   standard output: cc harlune_example.c $(pkg-config --cflags --libs harlune) */
#include <harlune/harlune.h>
#include <stdio.h>

int main(int argc, char** argv) {
    harlune_decoder* d;
    harlune_frame f;
    harlune_status s;
    if (argc != 2 || harlune_decoder_new(&d, NULL) != HARLUNE_OK) return 2;
    if ((s = harlune_open_file(d, argv[1])) != HARLUNE_OK) {
        fprintf(stderr, "%s: %s\n", argv[1], harlune_strerror(s));
        return 1;
    }
    while ((s = harlune_decode_frame(d, &f)) >= HARLUNE_OK && s != HARLUNE_END)
        for (int i = 0; i < f.samples; ++i) {
            const unsigned l = (uint16_t)f.left[i], r = (uint16_t)f.right[i];
            putchar((int)(l & 0xFF)), putchar((int)(l >> 8)), putchar((int)(r & 0xFF)), putchar((int)(r >> 8));
        }
    harlune_decoder_free(d);
    return s == HARLUNE_END ? 0 : 1;
}
