// SPDX-License-Identifier: MIT
/*
 * TRX9Driver: the low-level driver of the TRX9 sheet-fed document scanner.
 *
 * Applications load libTRX9Driver.so at run time and call these functions. Every BOOL
 * function returns TRUE (1) or FALSE (0); after FALSE, GetScannerStatusEx gives the
 * reason as a status code. Records are packed, little-endian, and stay the caller's:
 * the driver copies what it needs and keeps no pointer to them.
 *
 * Calling order: InitializeDriver; capability and service calls; per page
 * SetGammaTable and SetScanParameter, optionally GetADFStatus, StartScan, ReadScan or
 * ReadScanEx until the page is complete, StopScan; TerminateDriver. DoCancel may be
 * called from another thread at any time. Calls out of order are refused with 150.
 */
#ifndef TRX9DRIVER_H
#define TRX9DRIVER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(TRX9_BUILDING_DRIVER)
#define TRX9_API __attribute__((visibility("default")))
#else
#define TRX9_API
#endif

typedef int32_t BOOL;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

/* ScanParameter.ScanMode and .ScanMethod values. */
enum {
  TRX9_MODE_LINEART = 0,
  TRX9_MODE_HALFTONE = 1,
  TRX9_MODE_GREY = 2,
  TRX9_MODE_COLOUR = 3,      /* the window's image composition 0 */
  TRX9_MODE_COLOUR_DEEP = 4, /* 24- or 48-bit colour */
  TRX9_MODE_5 = 5            /* only with INQUIRY byte 52 bit 2 */
};
enum {
  TRX9_METHOD_NO_ADF = 0, /* no paper check, the window's ADF bit clear */
  TRX9_METHOD_ADF_FRONT = 1,
  TRX9_METHOD_2 = 2,          /* not available: refused with status 107 */
  TRX9_METHOD_3 = 3,          /* not available: refused with status 107 */
  TRX9_METHOD_ADF_DUPLEX = 4, /* front and rear */
  TRX9_METHOD_ADF_SECOND = 5  /* the feeder's second mode */
};

/* Status codes of GetScannerStatusEx. Codes not named here come from the device's sense data
   and pass through unchanged. */
enum {
  TRX9_STATUS_NONE = 0,
  TRX9_STATUS_MECHANICAL = 10,       /* paper jam or mechanical positioning error */
  TRX9_STATUS_DEVICE_103 = 103,      /* device specific (sense 80/01) */
  TRX9_STATUS_DEVICE_104 = 104,      /* device specific (sense 80/02) */
  TRX9_STATUS_PAPER_EMPTY = 105,     /* no paper in the feeder */
  TRX9_STATUS_SCAN_METHOD = 107,     /* scan method 2 or 3 requested */
  TRX9_STATUS_SENSE_BASE = 113,      /* raw sense response codes pass through from here */
  TRX9_STATUS_INVALID_REQUEST = 116, /* the device refused the command or a field */
  TRX9_STATUS_DEVICE_FAILURE = 123,  /* device or protocol failure without a better code */
  TRX9_STATUS_NO_DEVICE = 129,       /* no scanner found, or not available on this transport */
  TRX9_STATUS_TIMEOUT = 131,         /* command time-out */
  TRX9_STATUS_CALL_SEQUENCE = 150,   /* call out of order, or the guard's wait timed out */
  TRX9_STATUS_BAD_PARAMETER = 151,   /* parameter or request not accepted */
  TRX9_STATUS_OUT_OF_MEMORY = 152,
  TRX9_STATUS_DEVICE_RESET = 154, /* device reset or internal failure */
  TRX9_STATUS_EVENT_WAIT = 155,   /* button-event wait failed */
  TRX9_STATUS_READ_IMAGE = 157,
  TRX9_STATUS_ABORTED = 159,      /* command aborted */
  TRX9_STATUS_SCANNER_BUSY = 162, /* the scanner is busy, or held by another program */
  TRX9_STATUS_NOT_READY = 164,    /* the lamp is warming up, or the device is not ready */
  TRX9_STATUS_NO_FIRMWARE_FILE = 166,
  TRX9_STATUS_NO_DOWNLOAD = 167,
  TRX9_STATUS_HEAD_POSITION = 176, /* scan-head positioning error */
  TRX9_STATUS_LAMP_FAILURE = 178,
  TRX9_STATUS_SCANNER_LOCK = 179,
  TRX9_STATUS_END_OF_PAGE = 184,
  TRX9_STATUS_DISK_FULL = 186,    /* not enough disk space for a spill file */
  TRX9_STATUS_DEVICE_187 = 187,   /* device specific (sense 80/05) */
  TRX9_STATUS_SYSTEM = 250,       /* system resource, transport read or write failure */
  TRX9_STATUS_BEYOND_DATA = 991,  /* page buffer read past what was written */
  TRX9_STATUS_DEVICE_3001 = 3001, /* positioning error (sense 15/02) */
  TRX9_STATUS_DEVICE_3002 = 3002, /* positioning error (sense 15/03) */
  TRX9_STATUS_DEVICE_3003 = 3003, /* internal target failure (sense 44/01) */
  TRX9_STATUS_DEVICE_3004 = 3004, /* internal target failure (sense 44/02) */
  TRX9_STATUS_DEVICE_3005 = 3005, /* lamp error (sense 60/01) */
  TRX9_STATUS_DEVICE_3006 = 3006  /* lamp error (sense 60/02) */
};

#pragma pack(push, 1)

/* Scan parameters of one page (69 bytes). Area in 1/300 inch, or 1/2400 inch with
   ExtScanParam bit 0x0040. */
typedef struct ScanParameter {
  WORD Left;              /* 0x00 */
  WORD Top;               /* 0x02 */
  WORD Width;             /* 0x04 */
  WORD Length;            /* 0x06 */
  WORD PixelNum;          /* 0x08 pixels per line */
  WORD LineNum;           /* 0x0A lines per page and side */
  BYTE ScanMode;          /* 0x0C 0 line art, 1 halftone, 2 grey, 3/4 colour, 5 */
  BYTE ScanMethod;        /* 0x0D 0 no ADF, 1 ADF front, 4 ADF duplex, 5 ADF second mode */
  BYTE BitPerPixel;       /* 0x0E 1, 8, 16, 24, 48 */
  BYTE ScanSpeed;         /* 0x0F */
  int8_t Contrast;        /* 0x10 */
  int8_t Brightness;      /* 0x11 */
  BYTE HTPatternNo;       /* 0x12 halftone pattern */
  BYTE Highlight;         /* 0x13 */
  BYTE Shadow;            /* 0x14 */
  BYTE ColorFilter;       /* 0x15 0 none, 1 red, 2 green, 3 blue, 4 all */
  BYTE Invert;            /* 0x16 1 = inverted image */
  BYTE ReadStatus;        /* 0x17 */
  WORD ExtScanParam;      /* 0x18 extension bits */
  WORD RExposure;         /* 0x1A */
  WORD GExposure;         /* 0x1C */
  WORD BExposure;         /* 0x1E */
  WORD XRes;              /* 0x20 dpi */
  WORD YRes;              /* 0x22 dpi */
  WORD RGain;             /* 0x24 */
  WORD GGain;             /* 0x26 */
  WORD BGain;             /* 0x28 */
  int16_t lensPosition;   /* 0x2A */
  BYTE byBackgroundLines; /* 0x2C */
  BYTE byPagesThisJob;    /* 0x2D even for duplex */
  BYTE reserved[16];      /* 0x2E */
  BYTE EnableBatchScan;   /* 0x3E 0 = single-page mode */
  WORD wPaperLength;      /* 0x3F 1/1200 inch, 0 = not given */
  WORD ExtIndex;          /* 0x41 */
  WORD ExtSize;           /* 0x43 */
} ScanParameter;

/* Capabilities (44 bytes), from the scanner's INQUIRY data. */
typedef struct ScannerAbility {
  char ProductName[8];   /* 0x00 */
  char Revision[4];      /* 0x08 */
  WORD wInquiry89;       /* 0x0C */
  WORD wOpticalXRes;     /* 0x0E */
  WORD wOpticalYRes;     /* 0x10 */
  BYTE byTypeCode;       /* 0x12 0x88 or 0x89 */
  BYTE byOne;            /* 0x13 always 1 */
  BYTE byColorType;      /* 0x14 0x80, 0xA0 or 0xC0 */
  BYTE byInquiry62;      /* 0x15 */
  WORD wMaxXRes;         /* 0x16 */
  WORD wMaxYRes;         /* 0x18 */
  WORD wMaxWidth;        /* 0x1A */
  WORD wMaxLength;       /* 0x1C */
  BYTE reserved1E;       /* 0x1E */
  BYTE byInquiry63;      /* 0x1F */
  BYTE byFlag20;         /* 0x20 */
  BYTE byFlag21;         /* 0x21 */
  WORD wInquiry77;       /* 0x22 */
  WORD wInquiry79;       /* 0x24 */
  BYTE reserved26[6];    /* 0x26 */
} ScannerAbility;

/* Extended capabilities (142 bytes). dwFlags44, dwFlags48, dwFlags72, dwFlags76 are
   the four capability flag words. */
typedef struct ScannerAbilityEx {
  char Vendor[8];          /* 0x00 */
  BYTE reserved08[4];      /* 0x08 */
  char Product[16];        /* 0x0C */
  BYTE reserved1C[4];      /* 0x1C */
  char Revision[5];        /* 0x20 */
  BYTE reserved25[3];      /* 0x25 */
  char InterfaceName[12];  /* 0x28 "USB", "USB HIGH", "SCSI" */
  char PortName[8];        /* 0x34 */
  DWORD dwInquiry65;       /* 0x3C */
  DWORD dwInquiry69;       /* 0x40 */
  DWORD dwFlags44;         /* 0x44 */
  DWORD dwFlags48;         /* 0x48 */
  BYTE reserved4C[4];      /* 0x4C */
  WORD wMaxXRes;           /* 0x50 maximum scan width, 1/300 inch (INQUIRY 81-82) */
  WORD wMaxYRes;           /* 0x52 maximum scan length, 1/300 inch (INQUIRY 83-84) */
  WORD wMaxWidth;          /* 0x54 */
  WORD wMaxLength;         /* 0x56 */
  WORD wInquiry89;         /* 0x58 */
  WORD wOpticalRes[4];     /* 0x5A */
  WORD wColorFlags;        /* 0x62 */
  WORD wInquiry62;         /* 0x64 */
  BYTE reserved66[2];      /* 0x66 */
  BYTE byInquiry60;        /* 0x68 */
  BYTE byInquiry61;        /* 0x69 */
  BYTE byInquiry63;        /* 0x6A */
  BYTE byInquiry64;        /* 0x6B */
  BYTE byLineArtBound;     /* 0x6C */
  BYTE byGrayBound;        /* 0x6D */
  BYTE byColorBound;       /* 0x6E */
  BYTE byHalftoneBound;    /* 0x6F */
  BYTE byBound70;          /* 0x70 */
  BYTE byBound71;          /* 0x71 */
  DWORD dwFlags72;         /* 0x72 */
  DWORD dwFlags76;         /* 0x76 */
  WORD wInquiry77;         /* 0x7A */
  WORD wInquiry79;         /* 0x7C */
  WORD wInquiry75;         /* 0x7E */
  BYTE byButtons;          /* 0x80 */
  BYTE reserved81[13];     /* 0x81 */
} ScannerAbilityEx;

/* ReadScanEx's record: pBuffer and dwRequestBytes in, the rest out. */
typedef struct ReadScanExParam {
  BYTE* pBuffer;
  DWORD dwRequestBytes;
  DWORD dwEffectiveLines;
  DWORD dwEffectiveBytes;
} ReadScanExParam;

/* The scanner's non-volatile memory (128 bytes), numbers in host order. */
typedef struct NVMData {
  DWORD PadScanCount;             /* 0x00 */
  DWORD ADFSingleModeScanCount;   /* 0x04 */
  DWORD ADFDuplexModeScanCount;   /* 0x08 */
  DWORD FlatbedScanCount;         /* 0x0C */
  int16_t LeadingEdgeFletbed;     /* 0x10 */
  int16_t SideEdgeFletbed;        /* 0x12 */
  int16_t LeadingEgdeADFFrontPage; /* 0x14 */
  int16_t SideEdgeADFFrontPage;   /* 0x16 */
  int16_t LeadingEdgeADFRearPage; /* 0x18 */
  int16_t SideEdgeADFRearPage;    /* 0x1A */
  WORD BornMonth;                 /* 0x1C */
  WORD BornDay;                   /* 0x1E */
  WORD BornYear;                  /* 0x20 */
  WORD FirstScanMonth;            /* 0x22 */
  WORD FirstScanDay;              /* 0x24 */
  WORD FirstScanYear;             /* 0x26 */
  WORD VerticalMagnification;     /* 0x28 */
  WORD HorizontalMagnification;   /* 0x2A */
  BYTE Unnamed[2];                /* 0x2C */
  char SN[24];                    /* 0x2E */
  WORD PowerSavingTime;           /* 0x46 minutes */
  BYTE AutoFeed;                  /* 0x48 */
  DWORD RollerCount;              /* 0x49 */
  DWORD MultifeedCount;           /* 0x4D */
  DWORD JamCount;                 /* 0x51 */
  BYTE Reserved[43];              /* 0x55 */
} NVMData;

typedef struct InitNVMData {
  DWORD DataSize; /* must be 40 */
  char SN[24];
  char EN[12];
} InitNVMData;

/* A 3 x 3 colour matrix, coefficients x 10000. */
typedef struct ColorMatrix {
  WORD wCount; /* must be 3 */
  int32_t Matrix[3][3];
} ColorMatrix;

typedef struct EdgeData {
  int16_t ADFFlatbedLeading;
  int16_t ADFFlatbedSide;
  int16_t ADFLeading;
  int16_t ADFReverseLeading;
  int16_t ADFSide;
  int16_t ADFReverseSide;
} EdgeData;

typedef struct RawDataInfo {
  DWORD dwKind;      /* 3 with averages, 1 without */
  WORD wMax[3];      /* 4 */
  WORD wMin[3];      /* 10 */
  WORD wAverage[3];  /* 16 */
  WORD wMaxPos[3];   /* 22 */
  WORD wMinPos[3];   /* 28 */
  BYTE byMode;       /* 34: 0, 1 or 2 */
} RawDataInfo;

typedef struct ButtonInfo {
  DWORD dwKind;    /* 3 */
  WORD wButtons;   /* button count */
} ButtonInfo;

typedef struct RawDataControl {
  DWORD dwControl; /* 0 */
  DWORD dwParam;   /* 4 */
  int32_t lOffset; /* 8 */
  DWORD dwReserved; /* 12 */
  BYTE byMode;     /* 16 */
} RawDataControl;

#pragma pack(pop)

TRX9_API BOOL InitializeDriver(void);
TRX9_API BOOL InitializeScanner(void);
TRX9_API BOOL TerminateDriver(void);
TRX9_API BOOL ResetScanner(DWORD reserved);
TRX9_API BOOL GetScannerAbility(ScannerAbility* ability);
TRX9_API BOOL GetScannerAbilityEx(ScannerAbilityEx* ability);
TRX9_API BOOL GetScannerStatus(void* reserved1, void* reserved2, void* reserved3, BYTE* status);
TRX9_API BOOL GetScannerStatusEx(void* reserved1, void* reserved2, void* reserved3, DWORD* status);
TRX9_API BOOL SetGammaTable(BYTE* table, BYTE color, DWORD length);
TRX9_API BOOL SetGamma16BitTable(WORD* table, BYTE color, DWORD length);
TRX9_API BOOL SetScanParameter(ScanParameter* parameter);
TRX9_API BOOL StartScan(void);
TRX9_API BOOL ReadScan(BYTE* flag, BYTE* buffer, DWORD count);
TRX9_API BOOL ReadScanEx(ReadScanExParam* param);
TRX9_API BOOL StopScan(void);
TRX9_API BOOL GetADFStatus(BYTE* status);
TRX9_API BOOL DoCalibration(DWORD reserved1, DWORD reserved2, DWORD reserved3);
TRX9_API BOOL ShadingCalibration(DWORD reserved);
TRX9_API BOOL GetLightStatus(BYTE* status);
TRX9_API BOOL LampOn(void);
TRX9_API BOOL LampOff(void);
TRX9_API BOOL FlatbedTransLightSwitch(DWORD on);
TRX9_API BOOL DetectFirmwareStatus(BYTE* status8);
TRX9_API BOOL DownLoadFirmware(DWORD reserved);
TRX9_API BOOL TestNVM(void);
TRX9_API BOOL ReadNVMData(NVMData* data);
TRX9_API BOOL WriteNVMData(NVMData* data);
TRX9_API BOOL InitializeNVM(InitNVMData* data);
TRX9_API BOOL CheckNVMData(InitNVMData* data);
TRX9_API BOOL ReadAsicRegister(WORD reg, BYTE* value);
TRX9_API BOOL SendAsicRegister(DWORD reg, DWORD value);
TRX9_API BOOL WriteAsicRegister(WORD reg, BYTE value);
TRX9_API BOOL InitialButton(ButtonInfo* info);
TRX9_API BOOL ResetPushButton(void);
TRX9_API BOOL ReadPushButton(BYTE* record8);
TRX9_API BOOL CheckPushButton(WORD* state);
TRX9_API void DoCancel(void);
TRX9_API BOOL DoHousekeeping(DWORD reserved);
TRX9_API BOOL DoPaperFeed(void);
TRX9_API BOOL GetRawDataInfo(RawDataInfo* info);
TRX9_API BOOL LeadingSideEdge(DWORD leading, DWORD side);
TRX9_API BOOL SendRawDataControl(RawDataControl* control);
TRX9_API BOOL SetConvolution(int8_t k1, int8_t k2, int8_t k3, int8_t k4, int8_t k5, BYTE k6);
TRX9_API BOOL SendEdgeData(EdgeData* edges, BYTE scanMethod);
TRX9_API BOOL ReadPRNURaw(BYTE* buffer, DWORD size);
TRX9_API BOOL GetBackgroundRaster(BYTE* buffer, DWORD size);
TRX9_API BOOL TuneScanLength(WORD direction, WORD lines, BYTE byPortion);
TRX9_API BOOL ReadCaliFormat(BYTE* format32);
TRX9_API BOOL EraseIRBaseValue(void);
TRX9_API BOOL ReadRawData(BYTE* buffer, DWORD size);
TRX9_API BOOL SaveFirmDebug(void);
TRX9_API BOOL SendControlRawData(BYTE* control16, BYTE* answer32);
TRX9_API BOOL SendOpticalUnitControl(BYTE* record8);
TRX9_API BOOL SwitchStrip(WORD qualifier);
TRX9_API BOOL SpeedUpScanSpeed(void);
TRX9_API BOOL SlowDownScanSpeed(void);
TRX9_API BOOL SetSpeedMode(DWORD mode);
TRX9_API BOOL ReadFlashRAMData(BYTE* buffer, DWORD size, BYTE type);
TRX9_API BOOL ReadFlashRAMInfo(BYTE* info40);
TRX9_API BOOL WriteFlashRAMData(BYTE* buffer, DWORD size, BYTE type);
TRX9_API BOOL GetColorMatrix(ColorMatrix* matrix);
TRX9_API BOOL GetLCD_String(DWORD reserved1, DWORD reserved2);
TRX9_API BOOL SetLCD_String(DWORD reserved1, DWORD reserved2);
TRX9_API BOOL DetectOtherAccessories(BYTE* record, WORD size);
TRX9_API BOOL SetColorMatrix(ColorMatrix* matrix);
TRX9_API BOOL GetEOPStatus(void);
TRX9_API BOOL SetPowerSaveTime(WORD minutes);
TRX9_API BOOL SetPowerSavingTime(WORD minutes);
TRX9_API BOOL ReadLEDNumber(BYTE* number);
TRX9_API BOOL SetLEDNumber(BYTE number);

/* This driver's extensions, beside the exports above (no ordinal of the original table). */

/* A process-local value of string `name` under the TWAIN key ("USBIP", "IOOPTION",
   "SAVEPATH", "DeviceN"...), used instead of the registry file's from the next
   InitializeDriver on; `value` NULL removes it. Thread-safe, needs no InitializeDriver.
   FALSE (status 151) for a NULL or empty name. */
TRX9_API BOOL TRX9SetRegistryString(const char* name, const char* value);

#ifdef __cplusplus
} /* extern "C" */

#define TRX9_CHECK_OFFSET(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)
static_assert(sizeof(ScanParameter) == 69, "ScanParameter");
TRX9_CHECK_OFFSET(ScanParameter, Left, 0x00);
TRX9_CHECK_OFFSET(ScanParameter, Top, 0x02);
TRX9_CHECK_OFFSET(ScanParameter, Width, 0x04);
TRX9_CHECK_OFFSET(ScanParameter, Length, 0x06);
TRX9_CHECK_OFFSET(ScanParameter, PixelNum, 0x08);
TRX9_CHECK_OFFSET(ScanParameter, LineNum, 0x0A);
TRX9_CHECK_OFFSET(ScanParameter, ScanMode, 0x0C);
TRX9_CHECK_OFFSET(ScanParameter, ScanMethod, 0x0D);
TRX9_CHECK_OFFSET(ScanParameter, BitPerPixel, 0x0E);
TRX9_CHECK_OFFSET(ScanParameter, ScanSpeed, 0x0F);
TRX9_CHECK_OFFSET(ScanParameter, Contrast, 0x10);
TRX9_CHECK_OFFSET(ScanParameter, Brightness, 0x11);
TRX9_CHECK_OFFSET(ScanParameter, HTPatternNo, 0x12);
TRX9_CHECK_OFFSET(ScanParameter, Highlight, 0x13);
TRX9_CHECK_OFFSET(ScanParameter, Shadow, 0x14);
TRX9_CHECK_OFFSET(ScanParameter, ColorFilter, 0x15);
TRX9_CHECK_OFFSET(ScanParameter, Invert, 0x16);
TRX9_CHECK_OFFSET(ScanParameter, ReadStatus, 0x17);
TRX9_CHECK_OFFSET(ScanParameter, ExtScanParam, 0x18);
TRX9_CHECK_OFFSET(ScanParameter, RExposure, 0x1A);
TRX9_CHECK_OFFSET(ScanParameter, GExposure, 0x1C);
TRX9_CHECK_OFFSET(ScanParameter, BExposure, 0x1E);
TRX9_CHECK_OFFSET(ScanParameter, XRes, 0x20);
TRX9_CHECK_OFFSET(ScanParameter, YRes, 0x22);
TRX9_CHECK_OFFSET(ScanParameter, RGain, 0x24);
TRX9_CHECK_OFFSET(ScanParameter, GGain, 0x26);
TRX9_CHECK_OFFSET(ScanParameter, BGain, 0x28);
TRX9_CHECK_OFFSET(ScanParameter, lensPosition, 0x2A);
TRX9_CHECK_OFFSET(ScanParameter, byBackgroundLines, 0x2C);
TRX9_CHECK_OFFSET(ScanParameter, byPagesThisJob, 0x2D);
TRX9_CHECK_OFFSET(ScanParameter, reserved, 0x2E);
TRX9_CHECK_OFFSET(ScanParameter, EnableBatchScan, 0x3E);
TRX9_CHECK_OFFSET(ScanParameter, wPaperLength, 0x3F);
TRX9_CHECK_OFFSET(ScanParameter, ExtIndex, 0x41);
TRX9_CHECK_OFFSET(ScanParameter, ExtSize, 0x43);

static_assert(sizeof(ScannerAbility) == 44, "ScannerAbility");
TRX9_CHECK_OFFSET(ScannerAbility, ProductName, 0x00);
TRX9_CHECK_OFFSET(ScannerAbility, Revision, 0x08);
TRX9_CHECK_OFFSET(ScannerAbility, wInquiry89, 0x0C);
TRX9_CHECK_OFFSET(ScannerAbility, wOpticalXRes, 0x0E);
TRX9_CHECK_OFFSET(ScannerAbility, wOpticalYRes, 0x10);
TRX9_CHECK_OFFSET(ScannerAbility, byTypeCode, 0x12);
TRX9_CHECK_OFFSET(ScannerAbility, byOne, 0x13);
TRX9_CHECK_OFFSET(ScannerAbility, byColorType, 0x14);
TRX9_CHECK_OFFSET(ScannerAbility, byInquiry62, 0x15);
TRX9_CHECK_OFFSET(ScannerAbility, wMaxXRes, 0x16);
TRX9_CHECK_OFFSET(ScannerAbility, wMaxYRes, 0x18);
TRX9_CHECK_OFFSET(ScannerAbility, wMaxWidth, 0x1A);
TRX9_CHECK_OFFSET(ScannerAbility, wMaxLength, 0x1C);
TRX9_CHECK_OFFSET(ScannerAbility, byInquiry63, 0x1F);
TRX9_CHECK_OFFSET(ScannerAbility, byFlag20, 0x20);
TRX9_CHECK_OFFSET(ScannerAbility, byFlag21, 0x21);
TRX9_CHECK_OFFSET(ScannerAbility, wInquiry77, 0x22);
TRX9_CHECK_OFFSET(ScannerAbility, wInquiry79, 0x24);

static_assert(sizeof(ScannerAbilityEx) == 142, "ScannerAbilityEx");
TRX9_CHECK_OFFSET(ScannerAbilityEx, Vendor, 0x00);
TRX9_CHECK_OFFSET(ScannerAbilityEx, Product, 0x0C);
TRX9_CHECK_OFFSET(ScannerAbilityEx, Revision, 0x20);
TRX9_CHECK_OFFSET(ScannerAbilityEx, InterfaceName, 0x28);
TRX9_CHECK_OFFSET(ScannerAbilityEx, PortName, 0x34);
TRX9_CHECK_OFFSET(ScannerAbilityEx, dwInquiry65, 0x3C);
TRX9_CHECK_OFFSET(ScannerAbilityEx, dwInquiry69, 0x40);
TRX9_CHECK_OFFSET(ScannerAbilityEx, dwFlags44, 0x44);
TRX9_CHECK_OFFSET(ScannerAbilityEx, dwFlags48, 0x48);
TRX9_CHECK_OFFSET(ScannerAbilityEx, wMaxXRes, 0x50);
TRX9_CHECK_OFFSET(ScannerAbilityEx, wMaxYRes, 0x52);
TRX9_CHECK_OFFSET(ScannerAbilityEx, wMaxWidth, 0x54);
TRX9_CHECK_OFFSET(ScannerAbilityEx, wMaxLength, 0x56);
TRX9_CHECK_OFFSET(ScannerAbilityEx, wInquiry89, 0x58);
TRX9_CHECK_OFFSET(ScannerAbilityEx, wOpticalRes, 0x5A);
TRX9_CHECK_OFFSET(ScannerAbilityEx, wColorFlags, 0x62);
TRX9_CHECK_OFFSET(ScannerAbilityEx, wInquiry62, 0x64);
TRX9_CHECK_OFFSET(ScannerAbilityEx, byInquiry60, 0x68);
TRX9_CHECK_OFFSET(ScannerAbilityEx, byInquiry61, 0x69);
TRX9_CHECK_OFFSET(ScannerAbilityEx, byInquiry63, 0x6A);
TRX9_CHECK_OFFSET(ScannerAbilityEx, byInquiry64, 0x6B);
TRX9_CHECK_OFFSET(ScannerAbilityEx, byLineArtBound, 0x6C);
TRX9_CHECK_OFFSET(ScannerAbilityEx, byGrayBound, 0x6D);
TRX9_CHECK_OFFSET(ScannerAbilityEx, byColorBound, 0x6E);
TRX9_CHECK_OFFSET(ScannerAbilityEx, byHalftoneBound, 0x6F);
TRX9_CHECK_OFFSET(ScannerAbilityEx, byBound70, 0x70);
TRX9_CHECK_OFFSET(ScannerAbilityEx, byBound71, 0x71);
TRX9_CHECK_OFFSET(ScannerAbilityEx, dwFlags72, 0x72);
TRX9_CHECK_OFFSET(ScannerAbilityEx, dwFlags76, 0x76);
TRX9_CHECK_OFFSET(ScannerAbilityEx, wInquiry77, 0x7A);
TRX9_CHECK_OFFSET(ScannerAbilityEx, wInquiry79, 0x7C);
TRX9_CHECK_OFFSET(ScannerAbilityEx, wInquiry75, 0x7E);
TRX9_CHECK_OFFSET(ScannerAbilityEx, byButtons, 0x80);

TRX9_CHECK_OFFSET(ReadScanExParam, pBuffer, 0);
TRX9_CHECK_OFFSET(ReadScanExParam, dwRequestBytes, sizeof(void*));
TRX9_CHECK_OFFSET(ReadScanExParam, dwEffectiveLines, sizeof(void*) + 4);
TRX9_CHECK_OFFSET(ReadScanExParam, dwEffectiveBytes, sizeof(void*) + 8);

static_assert(sizeof(NVMData) == 128, "NVMData");
TRX9_CHECK_OFFSET(NVMData, LeadingEdgeFletbed, 0x10);
TRX9_CHECK_OFFSET(NVMData, BornMonth, 0x1C);
TRX9_CHECK_OFFSET(NVMData, VerticalMagnification, 0x28);
TRX9_CHECK_OFFSET(NVMData, Unnamed, 0x2C);
TRX9_CHECK_OFFSET(NVMData, SN, 0x2E);
TRX9_CHECK_OFFSET(NVMData, PowerSavingTime, 0x46);
TRX9_CHECK_OFFSET(NVMData, AutoFeed, 0x48);
TRX9_CHECK_OFFSET(NVMData, RollerCount, 0x49);
TRX9_CHECK_OFFSET(NVMData, MultifeedCount, 0x4D);
TRX9_CHECK_OFFSET(NVMData, JamCount, 0x51);
TRX9_CHECK_OFFSET(NVMData, Reserved, 0x55);
static_assert(sizeof(InitNVMData) == 40, "InitNVMData");
static_assert(sizeof(ColorMatrix) == 38, "ColorMatrix");
static_assert(sizeof(EdgeData) == 12, "EdgeData");
static_assert(sizeof(RawDataInfo) == 35, "RawDataInfo");
TRX9_CHECK_OFFSET(RawDataInfo, wMax, 4);
TRX9_CHECK_OFFSET(RawDataInfo, wMin, 10);
TRX9_CHECK_OFFSET(RawDataInfo, wAverage, 16);
TRX9_CHECK_OFFSET(RawDataInfo, wMaxPos, 22);
TRX9_CHECK_OFFSET(RawDataInfo, wMinPos, 28);
TRX9_CHECK_OFFSET(RawDataInfo, byMode, 34);
static_assert(sizeof(ButtonInfo) == 6, "ButtonInfo");
TRX9_CHECK_OFFSET(RawDataControl, lOffset, 8);
TRX9_CHECK_OFFSET(RawDataControl, byMode, 16);
#undef TRX9_CHECK_OFFSET
#endif /* __cplusplus */

#endif /* TRX9DRIVER_H */
