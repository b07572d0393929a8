# zrrecord.exe on the recordings of the module, under a non-ASCII folder:
# the Windows host records one (and keeps it), then zrrecord describes it,
# converts it to MP4 and AVI and back, plays the results, and refuses an
# outside input, as a build without libavformat does.
#   cmake -DEMULATOR=<runner> -DHOST=<exe> -DZRRECORD=<exe> -DWORK=<dir> -DDATA=<dir>
#         [-DFFPROBE=<ffprobe>] -P zrrecord_test.cmake
cmake_minimum_required(VERSION 3.25)

# Wine passes the arguments on in the locale's encoding: UTF-8.
set(ENV{LANG} C.UTF-8)
set(ENV{LC_ALL} C.UTF-8)

# Windows paths of the Unix files Wine shows as drive Z:.
function(win out path)
  set(${out} "Z:${path}" PARENT_SCOPE)
endfunction()

# Runs zrrecord with the arguments; fails unless it exits with want and its
# output matches pattern.
function(zrrecord want pattern)
  execute_process(COMMAND ${EMULATOR} ${ZRRECORD} ${ARGN}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc STREQUAL "${want}" OR NOT "${out}${err}" MATCHES "${pattern}")
    message(FATAL_ERROR "zrrecord ${ARGN}: exit ${rc} (wanted ${want}), output not matching "
      "\"${pattern}\":\n${out}${err}")
  endif()
  message(STATUS "zrrecord ${ARGN}: ok")
endfunction()

# Wine's server, started by the first program, keeps the streams it was
# given open for a while after that program ends; start it on files, so that
# no run below waits for it.
execute_process(COMMAND ${EMULATOR} ${ZRRECORD} --version OUTPUT_FILE ${WORK}.version
  ERROR_FILE ${WORK}.version)
file(REMOVE ${WORK}.version)

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
win(work_w ${WORK})
execute_process(COMMAND ${EMULATOR} ${HOST} ${work_w} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the host failed (${rc}):\n${out}${err}")
endif()
file(GLOB_RECURSE recorded ${WORK}/*.dav)
list(LENGTH recorded n)
if(NOT n EQUAL 1)
  message(FATAL_ERROR "the host left ${n} recordings in ${WORK}: ${recorded}")
endif()
get_filename_component(folder ${recorded} DIRECTORY)
win(dav ${recorded})
win(mp4 "${folder}/视频.mp4")
win(avi "${folder}/视频.avi")
win(back "${folder}/back.dav")

zrrecord(0 "h264 +320x240 +25" info ${dav})
zrrecord(0 "50 video frames" convert ${dav} ${mp4})
zrrecord(0 "50 video frames" convert ${dav} ${avi})
zrrecord(0 "50 video frames" convert ${mp4} ${back})
foreach(f ${mp4} ${avi} ${back})
  zrrecord(0 "played 50 video" play ${f} --quiet)
endforeach()
zrrecord(1 "no FFmpeg" record ${DATA}/tools/pcm.mkv ${work_w}/x.dav)

# ffprobe, where installed, judges the files we wrote.
if(FFPROBE)
  foreach(f "${folder}/视频.mp4" "${folder}/视频.avi")
    execute_process(COMMAND ${FFPROBE} -v error -count_frames -select_streams v:0
      -show_entries stream=codec_name,nb_read_frames -of csv=p=0 ${f}
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    string(STRIP "${out}" out)
    if(NOT rc EQUAL 0 OR NOT out STREQUAL "h264,50" OR NOT err STREQUAL "")
      message(FATAL_ERROR "ffprobe ${f}: exit ${rc}, \"${out}\" (wanted h264,50)\n${err}")
    endif()
  endforeach()
endif()
file(REMOVE_RECURSE ${WORK})
