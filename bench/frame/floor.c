/* The least a capture can do: the camera work of one picture and nothing else,
 * for the frame route to be measured against. Each round opens the camera,
 * sets the format, maps four buffers, streams, dequeues six frames (giving
 * each back but the last), and for YUYV encodes the last frame once with
 * libjpeg (RGB in, quality 88, the library's 4:2:0); then stops and closes.
 *
 *   floor DEVICE FORMAT WIDTH HEIGHT ROUNDS     (FORMAT: MJPEG or YUYV)
 *
 * Prints one line per round, its wall time in ms, and at the end
 * "cpu_ms_per_round X": user + system time of the process over all rounds. */
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <jpeglib.h> /* after stdio.h: it uses FILE and size_t */

#define BUFFERS 4
#define GRABS 6

static int xioctl(int fd, unsigned long request, void* argument) {
  int rc;
  do rc = ioctl(fd, request, argument);
  while (rc < 0 && errno == EINTR);
  return rc;
}

static void die(const char* what) {
  perror(what);
  exit(1);
}

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

static unsigned char clamp(int v) {
  return v < 0 ? 0 : v > 255 ? 255 : (unsigned char)v;
}

static size_t encode_yuyv(const unsigned char* yuyv, unsigned w, unsigned h) {
  struct jpeg_compress_struct c;
  struct jpeg_error_mgr errors;
  unsigned char* out = NULL;
  unsigned long size = 0;
  unsigned char* row = malloc((size_t)w * 3);
  c.err = jpeg_std_error(&errors);
  jpeg_create_compress(&c);
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 88, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < h) {
    const unsigned char* in = yuyv + (size_t)c.next_scanline * w * 2;
    for (unsigned x = 0; x + 1 < w; x += 2) {
      int y0 = in[2 * x] - 16, u = in[2 * x + 1] - 128, y1 = in[2 * x + 2] - 16,
          v = in[2 * x + 3] - 128;
      int ys[2] = {y0, y1};
      for (int k = 0; k < 2; ++k) {
        int yy = 298 * ys[k];
        unsigned char* p = row + 3 * (x + k);
        p[0] = clamp((yy + 409 * v + 128) >> 8);
        p[1] = clamp((yy - 100 * u - 208 * v + 128) >> 8);
        p[2] = clamp((yy + 516 * u + 128) >> 8);
      }
    }
    JSAMPROW rows[1] = {row};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  free(row);
  free(out);
  return size;
}

static void one_round(const char* device, unsigned fourcc, unsigned width, unsigned height) {
  int fd = open(device, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) die("open");
  struct v4l2_format format;
  memset(&format, 0, sizeof format);
  format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  format.fmt.pix.width = width;
  format.fmt.pix.height = height;
  format.fmt.pix.pixelformat = fourcc;
  format.fmt.pix.field = V4L2_FIELD_ANY;
  if (xioctl(fd, VIDIOC_S_FMT, &format) < 0) die("VIDIOC_S_FMT");

  struct v4l2_requestbuffers request;
  memset(&request, 0, sizeof request);
  request.count = BUFFERS;
  request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  request.memory = V4L2_MEMORY_MMAP;
  if (xioctl(fd, VIDIOC_REQBUFS, &request) < 0) die("VIDIOC_REQBUFS");
  void* maps[BUFFERS];
  size_t lengths[BUFFERS];
  for (unsigned i = 0; i < request.count; ++i) {
    struct v4l2_buffer b;
    memset(&b, 0, sizeof b);
    b.index = i;
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_QUERYBUF, &b) < 0) die("VIDIOC_QUERYBUF");
    lengths[i] = b.length;
    maps[i] = mmap(NULL, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, b.m.offset);
    if (maps[i] == MAP_FAILED) die("mmap");
    if (xioctl(fd, VIDIOC_QBUF, &b) < 0) die("VIDIOC_QBUF");
  }
  int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(fd, VIDIOC_STREAMON, &type) < 0) die("VIDIOC_STREAMON");

  struct v4l2_buffer last;
  for (int grab = 0; grab < GRABS; ++grab) {
    struct pollfd watch = {fd, POLLIN, 0};
    if (poll(&watch, 1, 3000) <= 0) die("poll");
    struct v4l2_buffer b;
    memset(&b, 0, sizeof b);
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd, VIDIOC_DQBUF, &b) < 0) die("VIDIOC_DQBUF");
    if (grab + 1 < GRABS && xioctl(fd, VIDIOC_QBUF, &b) < 0) die("VIDIOC_QBUF");
    last = b;
  }
  if (fourcc == V4L2_PIX_FMT_YUYV)
    encode_yuyv(maps[last.index], format.fmt.pix.width, format.fmt.pix.height);

  if (xioctl(fd, VIDIOC_STREAMOFF, &type) < 0) die("VIDIOC_STREAMOFF");
  for (unsigned i = 0; i < request.count; ++i) munmap(maps[i], lengths[i]);
  request.count = 0;
  xioctl(fd, VIDIOC_REQBUFS, &request);
  close(fd);
}

int main(int argc, char** argv) {
  if (argc != 6) {
    fprintf(stderr, "usage: %s DEVICE MJPEG|YUYV WIDTH HEIGHT ROUNDS\n", argv[0]);
    return 2;
  }
  unsigned fourcc = strcmp(argv[2], "YUYV") == 0 ? V4L2_PIX_FMT_YUYV : V4L2_PIX_FMT_MJPEG;
  unsigned width = (unsigned)atoi(argv[3]), height = (unsigned)atoi(argv[4]);
  int rounds = atoi(argv[5]);
  struct rusage before, after;
  getrusage(RUSAGE_SELF, &before);
  for (int i = 0; i < rounds; ++i) {
    double start = now_ms();
    one_round(argv[1], fourcc, width, height);
    printf("%.3f\n", now_ms() - start);
  }
  getrusage(RUSAGE_SELF, &after);
  double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) * 1e3 +
               (after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e3 +
               (after.ru_stime.tv_sec - before.ru_stime.tv_sec) * 1e3 +
               (after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1e3;
  printf("cpu_ms_per_round %.3f\n", cpu / rounds);
  return 0;
}
