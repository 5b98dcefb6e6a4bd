// The LED, audio-LED and rear-camera detection switches of the board.
#pragma once

void setAudioLed(int value);
void setFrontLedSwing(bool on);
void setFrontLedMode(bool on);
void setRearLedSwing(bool on);
void setRearLedModeOn(bool on);
void setRearCameraPlugOutCheck(int enable);
void setRearCameraPluginCheck(int enable);
