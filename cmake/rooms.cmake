# The rooms of src/ and the rooms below each that it may use: every include
# points to its own room or to one of these (cmake/check-includes.cmake), and
# each room's library links only these.
set(DROMLIN_ROOMS platform archive console model cache catalog retrieval mirror cli)
set(DROMLIN_USES_platform "")
set(DROMLIN_USES_archive platform)
set(DROMLIN_USES_console platform)
set(DROMLIN_USES_model platform)
set(DROMLIN_USES_cache console platform)
set(DROMLIN_USES_catalog model cache console platform)
set(DROMLIN_USES_retrieval catalog model cache archive console platform)
set(DROMLIN_USES_mirror retrieval catalog cache console platform)
set(DROMLIN_USES_cli mirror retrieval model catalog cache archive console platform)
