# SPDX-License-Identifier: MIT
include $(sort $(wildcard $(BR2_EXTERNAL_ZELDTU_PATH)/package/*/*.mk))
