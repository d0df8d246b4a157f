// Build identification: release number, build level ("cfNNN" carries the
// fix level), and the compile date and time.
#pragma once
const char* cvBuildRelease();
const char* cvBuildLevel();
const char* cvBuildDate();
const char* cvBuildTime();
