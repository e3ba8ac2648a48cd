// The shared checks of the engine object's KMR_* methods, for the method
// bodies only: the channel first (45), then the control manager (47); on a
// failure the method returns that code, its failure line already written.
#ifndef CONTROLMGR_NORVELVIDEOENGINELIBCHECKS_H
#define CONTROLMGR_NORVELVIDEOENGINELIBCHECKS_H

#define KMR_CHECK_CHANNEL_OR_RETURN(channel)                                     \
    do {                                                                         \
        int _check = 0;                                                          \
        if (!CheckChannel((channel), _check, __FUNCTION__, __LINE__)) return _check; \
    } while (0)

#define KMR_CHECK_MANAGER_OR_RETURN()                                            \
    do {                                                                         \
        int _check = 0;                                                          \
        if (!CheckControlManager(_check, __FUNCTION__, __LINE__)) return _check; \
    } while (0)

#endif  // CONTROLMGR_NORVELVIDEOENGINELIBCHECKS_H
