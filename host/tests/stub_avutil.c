/* A utility library without av_opt_set. */
int av_version_info_stub(void) { return 0; }
