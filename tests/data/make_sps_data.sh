#!/bin/sh
# Makes the sequence parameter sets under tests/data/sps: each file is one SPS
# NAL unit (header byte(s) included, no start code, emulation prevention bytes
# kept) cut from a one-frame stream encoded by ffmpeg with libx264 or libx265.
# Run from anywhere; needs ffmpeg with libx264 and libx265.
#   tests/data/make_sps_data.sh            rewrite the files
#   tests/data/make_sps_data.sh --trace    also print every SPS field as
#                                          ffmpeg's trace_headers reads it
set -eu

here=$(cd "$(dirname "$0")" && pwd)
out="$here/sps"
trace=${1:-}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"

# name, size, rate, pixel format, sample aspect ratio, codec, then extra
# encoder options
make() {
  name=$1 size=$2 rate=$3 pix=$4 sar=$5 codec=$6
  shift 6
  case $codec in
    libx264) fmt=h264 sps_type=7 ;;
    libx265) fmt=hevc sps_type=33 ;;
  esac
  ffmpeg -nostdin -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=size=640x480:rate=$rate" -frames:v 1 \
    -vf "scale=$size,format=$pix,setsar=$sar" \
    -c:v "$codec" "$@" -f "$fmt" "$tmp/$name.full"
  ffmpeg -nostdin -hide_banner -loglevel error -y -f "$fmt" -i "$tmp/$name.full" -c copy \
    -bsf:v "filter_units=pass_types=$sps_type" -f "$fmt" "$tmp/$name.es"
  # Drop the leading start code (three or four bytes).
  lead=$(od -An -tx1 -N4 "$tmp/$name.es" | tr -d ' \n')
  case $lead in
    00000001) skip=5 ;;
    000001*) skip=4 ;;
    *) echo "$name: no start code" >&2; exit 1 ;;
  esac
  tail -c +"$skip" "$tmp/$name.es" > "$out/$name.sps"
  printf '%-28s %4d bytes  ' "$name.sps" "$(wc -c < "$out/$name.sps")"
  ffprobe -v error -f "$fmt" -select_streams v:0 \
    -show_entries stream=profile,width,height,coded_width,coded_height,sample_aspect_ratio,pix_fmt,r_frame_rate \
    -of compact=p=0:nk=0 "$tmp/$name.full"
  if [ "$trace" = --trace ]; then
    ffmpeg -nostdin -hide_banner -f "$fmt" -i "$tmp/$name.full" -c copy \
      -bsf:v trace_headers -f null - 2>&1 | sed -n 's/^\[trace_headers[^]]*\] //p'
  fi
}

# A scaling list file in libx265's text form, which it reads front to back:
# each matrix by name, its coefficients on the next line, and for 16x16 and
# 32x32 its DC value right after. The intra chroma V lists repeat chroma U,
# so the encoder codes them as copies; all others differ (libx265 codes a
# copied 32x32 list with an index distance that other decoders reject).
# libx264 keeps its scaling matrices in the PPS, so no H.264 unit here has
# them; the tests build such units themselves.
scaling_lists() {
  for sz in 4 8 16 32; do
    n=64; [ $sz = 4 ] && n=16
    k=0
    for m in INTRA_LUMA INTRA_CHROMAU INTRA_CHROMAV INTER_LUMA INTER_CHROMAU INTER_CHROMAV; do
      case $m in INTRA_CHROMAV) seed=1 ;; *) seed=$k ;; esac
      name="${m%%_*}${sz}X${sz}_${m#*_}"
      echo "$name ="
      i=0
      while [ $i -lt $n ]; do
        printf '%d,' $((16 + (i * 3 + seed * 7 + sz) % 40))
        i=$((i + 1))
      done
      echo
      if [ $sz -ge 16 ]; then
        echo "${name}_DC ="
        echo $((10 + seed * 5 + sz / 8))
      fi
      k=$((k + 1))
    done
  done
}
scaling_lists > "$tmp/scaling.txt"

x265="log-level=error"

# H.264: 1080 lines are coded as 1088 and cropped by 8.
make h264_1920x1080_high 1920:1080 25 yuv420p 1 libx264 -profile:v high
# Baseline profile: no chroma format or bit depth fields, picture order type 2.
make h264_1280x720_baseline 1280:720 30 yuv420p 1 libx264 -profile:v baseline
# Odd size in 4:4:4: cropping counts single samples.
make h264_321x241_yuv444 321:241 25 yuv444p 1 libx264
# Interlaced: heights count in field macroblock pairs, crop rows in fours.
make h264_720x572_interlaced 720:572 25 yuv420p 12/11 libx264 -flags +ildct
# 10-bit 4:2:2 with a sample aspect ratio outside the table (Extended_SAR).
make h264_350x198_yuv422p10 350:198 24000/1001 yuv422p10le 7/5 libx264

# H.265: with 16-sample coding blocks 1080 lines are coded as 1088.
make h265_1920x1080_main 1920:1080 25 yuv420p 1 libx265 -x265-params "$x265:min-cu-size=16"
# Two temporal sub-layers: sub-layer profile/level and ordering fields.
make h265_1280x720_sublayers 1280:720 30 yuv420p 1 libx265 -x265-params "$x265:temporal-layers=1"
# Odd size in 4:4:4.
make h265_321x241_yuv444 321:241 25 yuv444p 1 libx265 -x265-params "$x265"
# 10-bit 4:2:2, Extended_SAR, NTSC film rate.
make h265_350x198_yuv422p10 350:198 24000/1001 yuv422p10le 7/5 libx265 -x265-params "$x265"
# Scaling lists carried in the SPS.
make h265_352x288_scaling 352:288 25 yuv420p 1 libx265 -x265-params "$x265:scaling-list=$tmp/scaling.txt"
