// Messages, notifications and records of the standard and common controls
// that the system's windows use: buttons, edits, statics, combo and list
// boxes, tree and list views, progress bars, tooltips and image lists.
#pragma once

#include "Platform/Ui/WinUser.h"

// ---- buttons ----
inline constexpr DWORD BS_PUSHBUTTON = 0x0000;
inline constexpr DWORD BS_DEFPUSHBUTTON = 0x0001;
inline constexpr DWORD BS_CHECKBOX = 0x0002;
inline constexpr DWORD BS_AUTOCHECKBOX = 0x0003;
inline constexpr DWORD BS_RADIOBUTTON = 0x0004;
inline constexpr DWORD BS_GROUPBOX = 0x0007;
inline constexpr DWORD BS_AUTORADIOBUTTON = 0x0009;
inline constexpr DWORD BS_OWNERDRAW = 0x000B;
// The button kinds above are numbers in the low four bits, not flags, so test a kind as (style &
// BS_TYPEMASK) == kind. For example, an auto radio button has 0x0009, and 0x0009 & BS_AUTOCHECKBOX
// gives 0x0001, which is nonzero although the button is no checkbox.
inline constexpr DWORD BS_TYPEMASK = 0x000F;
// Unlike the kinds, these are single bits above BS_TYPEMASK, so each can be or-ed onto any kind.
inline constexpr DWORD BS_ICON = 0x0040;
inline constexpr DWORD BS_BITMAP = 0x0080;
inline constexpr DWORD BS_FLAT = 0x8000;
// This is the notification code a button sends its parent in the high word of WM_COMMAND's wParam.
inline constexpr UINT BN_CLICKED = 0;
inline constexpr UINT BM_GETCHECK = 0x00F0;
inline constexpr UINT BM_SETCHECK = 0x00F1;
inline constexpr UINT BM_GETSTATE = 0x00F2;
inline constexpr UINT BM_SETSTYLE = 0x00F4;
inline constexpr UINT BM_CLICK = 0x00F5;
inline constexpr UINT BM_GETIMAGE = 0x00F6;
inline constexpr UINT BM_SETIMAGE = 0x00F7;
// These are the values BM_GETCHECK returns and BM_SETCHECK takes in wParam.
inline constexpr UINT BST_UNCHECKED = 0;
inline constexpr UINT BST_CHECKED = 1;
// This is the wParam of BM_SETIMAGE and BM_GETIMAGE, telling whether lParam is a bitmap or an icon
// handle. It goes with a button made with BS_BITMAP or BS_ICON.
inline constexpr WPARAM IMAGE_BITMAP = 0;
inline constexpr WPARAM IMAGE_ICON = 1;

// Owner-drawn items (WM_DRAWITEM to the parent).
inline constexpr UINT ODT_BUTTON = 4;
// ODA_ values describe itemAction, while ODS_ values are bits of itemState. Several ODS_ bits can
// be set at once, so test them with & rather than ==.
inline constexpr UINT ODA_DRAWENTIRE = 0x0001;
inline constexpr UINT ODS_SELECTED = 0x0001;
inline constexpr UINT ODS_DISABLED = 0x0004;
inline constexpr UINT ODS_FOCUS = 0x0010;
// The parent draws into hDC within rcItem. CtlType and CtlID tell which control asks, for example
// ODT_BUTTON for an owner-drawn button.
struct DRAWITEMSTRUCT {
    UINT CtlType;
    UINT CtlID;
    UINT itemID;
    UINT itemAction;
    UINT itemState;
    HWND hwndItem;
    HDC hDC;
    RECT rcItem;
    ULONG_PTR itemData;
};
using LPDRAWITEMSTRUCT = DRAWITEMSTRUCT*;

// ---- statics ----
inline constexpr DWORD SS_LEFT = 0x0000;
inline constexpr DWORD SS_CENTER = 0x0001;
inline constexpr DWORD SS_RIGHT = 0x0002;
inline constexpr DWORD SS_ICON = 0x0003;
inline constexpr DWORD SS_BITMAP = 0x000E;
inline constexpr DWORD SS_ETCHEDHORZ = 0x0010;
// SS_LEFT through SS_ETCHEDHORZ are kinds held as numbers, while SS_SUNKEN is a separate bit that
// can be added to any of them.
inline constexpr DWORD SS_SUNKEN = 0x1000;
inline constexpr UINT STM_SETICON = 0x0170;
// STM_SETIMAGE takes the image type (IMAGE_BITMAP or IMAGE_ICON) in wParam and the handle in
// lParam. It suits statics made as SS_BITMAP or SS_ICON.
inline constexpr UINT STM_SETIMAGE = 0x0172;

// ---- edits ----
inline constexpr DWORD ES_LEFT = 0x0000;
// Edit styles are independent bits and combine freely, for example ES_MULTILINE | ES_AUTOVSCROLL |
// ES_READONLY.
inline constexpr DWORD ES_MULTILINE = 0x0004;
inline constexpr DWORD ES_PASSWORD = 0x0020;
inline constexpr DWORD ES_AUTOVSCROLL = 0x0040;
inline constexpr DWORD ES_AUTOHSCROLL = 0x0080;
inline constexpr DWORD ES_READONLY = 0x0800;
inline constexpr DWORD ES_NUMBER = 0x2000;
inline constexpr UINT EN_SETFOCUS = 0x0100;
inline constexpr UINT EN_KILLFOCUS = 0x0200;
inline constexpr UINT EN_CHANGE = 0x0300;
inline constexpr UINT EM_GETSEL = 0x00B0;
inline constexpr UINT EM_SETSEL = 0x00B1;
inline constexpr UINT EM_SETREADONLY = 0x00CF;
inline constexpr UINT EM_LIMITTEXT = 0x00C5;
// EM_SETLIMITTEXT is the same number as EM_LIMITTEXT, so a window procedure sees both as one
// message. A switch cannot list both as cases without a duplicate label.
inline constexpr UINT EM_SETLIMITTEXT = EM_LIMITTEXT;
inline constexpr UINT EM_GETLIMITTEXT = 0x00D5;

// ---- combo boxes ----
inline constexpr DWORD CBS_SIMPLE = 0x0001;
// The combo kinds share the low two bits: CBS_DROPDOWNLIST (3) is CBS_SIMPLE | CBS_DROPDOWN.
// Because of that, (style & CBS_DROPDOWN) is also true for a drop-down list, so compare style & 3
// with the kind instead.
inline constexpr DWORD CBS_DROPDOWN = 0x0002;
inline constexpr DWORD CBS_DROPDOWNLIST = 0x0003;
inline constexpr DWORD CBS_AUTOHSCROLL = 0x0040;
inline constexpr DWORD CBS_SORT = 0x0100;
// CBN_SELCHANGE has the same value (1) as LBN_SELCHANGE. A WM_COMMAND handler must therefore tell
// a combo box from a list box by the control id, not by the code.
inline constexpr UINT CBN_SELCHANGE = 1;
inline constexpr UINT CBN_EDITCHANGE = 5;
inline constexpr UINT CB_GETEDITSEL = 0x0140;
inline constexpr UINT CB_LIMITTEXT = 0x0141;
inline constexpr UINT CB_ADDSTRING = 0x0143;
inline constexpr UINT CB_DELETESTRING = 0x0144;
inline constexpr UINT CB_GETCOUNT = 0x0146;
inline constexpr UINT CB_GETCURSEL = 0x0147;
inline constexpr UINT CB_GETLBTEXT = 0x0148;
inline constexpr UINT CB_GETLBTEXTLEN = 0x0149;
inline constexpr UINT CB_INSERTSTRING = 0x014A;
inline constexpr UINT CB_RESETCONTENT = 0x014B;
inline constexpr UINT CB_FINDSTRINGEXACT = 0x0158;
inline constexpr UINT CB_SETCURSEL = 0x014E;
inline constexpr UINT CB_GETITEMDATA = 0x0150;
inline constexpr UINT CB_SETITEMDATA = 0x0151;
inline constexpr UINT CB_SELECTSTRING = 0x014D;
// CB_ERR is returned, for example, by CB_GETCURSEL when nothing is selected and by
// CB_FINDSTRINGEXACT when no string matches.
inline constexpr LRESULT CB_ERR = -1;

// ---- list boxes ----
inline constexpr DWORD LBS_NOTIFY = 0x0001;
inline constexpr DWORD LBS_SORT = 0x0002;
inline constexpr UINT LBN_SELCHANGE = 1;
inline constexpr UINT LB_ADDSTRING = 0x0180;
inline constexpr UINT LB_RESETCONTENT = 0x0184;
inline constexpr UINT LB_SETCURSEL = 0x0186;
inline constexpr UINT LB_GETCURSEL = 0x0188;
inline constexpr UINT LB_GETTEXT = 0x0189;
inline constexpr UINT LB_GETTEXTLEN = 0x018A;
inline constexpr UINT LB_GETCOUNT = 0x018B;
// LB_ERR is the list box counterpart of CB_ERR, for example from LB_GETCURSEL with no selection.
inline constexpr LRESULT LB_ERR = -1;

// ---- common notifications ----
inline constexpr UINT NM_CLICK = static_cast<UINT>(-2);
inline constexpr UINT NM_DBLCLK = static_cast<UINT>(-3);
inline constexpr UINT NM_RCLICK = static_cast<UINT>(-5);
inline constexpr UINT NM_SETFOCUS = static_cast<UINT>(-7);
inline constexpr UINT NM_KILLFOCUS = static_cast<UINT>(-8);

// ---- image lists ----
struct HIMAGELIST__;
using HIMAGELIST = HIMAGELIST__*;
// ILC_COLOR24 and ILC_COLOR32 are depths, and ILC_MASK is a separate bit. For example, ILC_COLOR32
// | ILC_MASK gives 0x21.
inline constexpr UINT ILC_MASK = 0x0001;
inline constexpr UINT ILC_COLOR24 = 0x0018;
inline constexpr UINT ILC_COLOR32 = 0x0020;
// Both values have a nonzero high byte, so neither can be taken for a real 0x00BBGGRR colour.
// CLR_NONE has the same value as GDI's CLR_INVALID.
inline constexpr COLORREF CLR_NONE = 0xFFFFFFFFu;
inline constexpr COLORREF CLR_DEFAULT = 0xFF000000u;
// A list of equal-sized images. With ILC_MASK, pixels of the mask colour
// given when images are added are transparent; SetBkColor then fills them
// with a solid colour (CLR_NONE keeps them transparent).
HIMAGELIST ImageList_Create(int cx, int cy, UINT flags, int initial, int grow);
BOOL ImageList_Destroy(HIMAGELIST list);
// A strip wider than cx adds one image per cx pixels; for example, a 64-pixel strip with cx 16
// adds four images. The return value is the index of the first image added, or -1 on failure.
int ImageList_AddMasked(HIMAGELIST list, HBITMAP strip, COLORREF mask);
int ImageList_GetImageCount(HIMAGELIST list);
COLORREF ImageList_SetBkColor(HIMAGELIST list, COLORREF colour);
BOOL ImageList_GetIconSize(HIMAGELIST list, int* cx, int* cy);
// The colour of one pixel of an image after masking and the background.
COLORREF ImageList_GetPixel(HIMAGELIST list, int image, int x, int y);

// ---- tree views ----
struct HTREEITEM__;
using HTREEITEM = HTREEITEM__*;
// TVI_ROOT, TVI_FIRST and TVI_LAST are pseudo-handles, not real items: negative numbers cast to
// pointers, so TVI_ROOT sign-extends to 0xFFFFFFFFFFFF0000. They name a parent or an insert
// position and must never be dereferenced.
inline const HTREEITEM TVI_ROOT = reinterpret_cast<HTREEITEM>(static_cast<intptr_t>(-0x10000));
inline const HTREEITEM TVI_FIRST = reinterpret_cast<HTREEITEM>(static_cast<intptr_t>(-0x0FFFF));
inline const HTREEITEM TVI_LAST = reinterpret_cast<HTREEITEM>(static_cast<intptr_t>(-0x0FFFE));
inline constexpr DWORD TVS_HASBUTTONS = 0x0001;
inline constexpr DWORD TVS_HASLINES = 0x0002;
inline constexpr DWORD TVS_LINESATROOT = 0x0004;
inline constexpr DWORD TVS_EDITLABELS = 0x0008;
inline constexpr DWORD TVS_DISABLEDRAGDROP = 0x0010;
inline constexpr DWORD TVS_SHOWSELALWAYS = 0x0020;
inline constexpr DWORD TVS_TRACKSELECT = 0x0200;
inline constexpr DWORD TVS_NOHSCROLL = 0x8000;
// TVIF_ bits in TVITEMA.mask say which of its fields hold data, or which are to be filled in. A
// field whose bit is clear is ignored.
inline constexpr UINT TVIF_TEXT = 0x0001;
inline constexpr UINT TVIF_IMAGE = 0x0002;
inline constexpr UINT TVIF_PARAM = 0x0004;
inline constexpr UINT TVIF_STATE = 0x0008;
inline constexpr UINT TVIF_HANDLE = 0x0010;
inline constexpr UINT TVIS_SELECTED = 0x0002;
inline constexpr UINT TVIS_BOLD = 0x0010;
inline constexpr UINT TVIS_EXPANDED = 0x0020;
inline constexpr UINT TVIS_STATEIMAGEMASK = 0xF000;
// This shifts a state-image index into bits 12 to 15, which is TVIS_STATEIMAGEMASK; for example,
// index 2 gives 0x2000. Only indexes 0 to 15 fit in those bits, and 0 means no state image.
inline constexpr UINT INDEXTOSTATEIMAGEMASK(UINT i) { return i << 12; }
inline constexpr UINT TVE_COLLAPSE = 0x0001;
inline constexpr UINT TVE_EXPAND = 0x0002;
// TVE_TOGGLE is TVE_COLLAPSE | TVE_EXPAND.
inline constexpr UINT TVE_TOGGLE = 0x0003;
inline constexpr int TVSIL_NORMAL = 0;
inline constexpr int TVSIL_STATE = 2;
// These codes name which item to fetch relative to a given one. TVGN_ROOT and TVGN_CARET need no
// starting item.
inline constexpr UINT TVGN_ROOT = 0x0000;
inline constexpr UINT TVGN_NEXT = 0x0001;
inline constexpr UINT TVGN_PREVIOUS = 0x0002;
inline constexpr UINT TVGN_PARENT = 0x0003;
inline constexpr UINT TVGN_CHILD = 0x0004;
inline constexpr UINT TVGN_FIRSTVISIBLE = 0x0005;
inline constexpr UINT TVGN_NEXTVISIBLE = 0x0006;
inline constexpr UINT TVGN_CARET = 0x0009;
inline constexpr UINT TVN_SELCHANGED = static_cast<UINT>(-402);
inline constexpr UINT TVN_BEGINLABELEDIT = static_cast<UINT>(-410);
inline constexpr UINT TVN_ENDLABELEDIT = static_cast<UINT>(-411);
inline constexpr UINT TVN_KEYDOWN = static_cast<UINT>(-412);
// TVC_ values go in NMTREEVIEWA.action with TVN_SELCHANGED and tell whether the mouse, the
// keyboard or neither changed the selection.
inline constexpr UINT TVC_UNKNOWN = 0x0000;
inline constexpr UINT TVC_BYMOUSE = 0x0001;
inline constexpr UINT TVC_BYKEYBOARD = 0x0002;

// Item texts are UTF-8 here: the tree serves the applet's narrow code.
struct TVITEMA {
    UINT mask;
    HTREEITEM hItem;
    UINT state;
    UINT stateMask;
    LPSTR pszText;
    int cchTextMax;
    int iImage;
    int iSelectedImage;
    int cChildren;
    LPARAM lParam;
};
// With TVN_SELCHANGED, itemOld describes the item that lost the selection and itemNew the one that
// gained it.
struct NMTREEVIEWA {
    NMHDR hdr;
    UINT action;
    TVITEMA itemOld;
    TVITEMA itemNew;
    POINT ptDrag;
};
// TVN_BEGINLABELEDIT: answer TRUE to refuse. TVN_ENDLABELEDIT: item.pszText
// is null when the edit was cancelled; answer TRUE to take the new text.
struct NMTVDISPINFOA {
    NMHDR hdr;
    TVITEMA item;
};
struct NMTVKEYDOWN {
    NMHDR hdr;
    WORD wVKey;
    UINT flags;
};

// ---- list views ----
inline constexpr DWORD LVS_REPORT = 0x0001;
inline constexpr DWORD LVS_SINGLESEL = 0x0004;
inline constexpr DWORD LVS_SHOWSELALWAYS = 0x0008;
inline constexpr DWORD LVS_NOSORTHEADER = 0x8000;
// This is an extended style: it goes through LVM_SETEXTENDEDLISTVIEWSTYLE, not into the window
// style given when the control is made.
inline constexpr DWORD LVS_EX_FULLROWSELECT = 0x00000020;
inline constexpr UINT LVIF_TEXT = 0x0001;
inline constexpr UINT LVIF_IMAGE = 0x0002;
inline constexpr UINT LVIF_PARAM = 0x0004;
inline constexpr UINT LVIF_STATE = 0x0008;
inline constexpr UINT LVIS_FOCUSED = 0x0001;
inline constexpr UINT LVIS_SELECTED = 0x0002;
// LVNI_ flags are passed with LVM_GETNEXTITEM. A start of -1 searches from the first item, and -1
// comes back when no item matches.
inline constexpr UINT LVNI_ALL = 0x0000;
inline constexpr UINT LVNI_FOCUSED = 0x0001;
inline constexpr UINT LVNI_SELECTED = 0x0002;
inline constexpr UINT LVCF_FMT = 0x0001;
inline constexpr UINT LVCF_WIDTH = 0x0002;
inline constexpr UINT LVCF_TEXT = 0x0004;
inline constexpr UINT LVCF_SUBITEM = 0x0008;
inline constexpr int LVCFMT_LEFT = 0x0000;
inline constexpr int LVCFMT_RIGHT = 0x0001;
inline constexpr int LVCFMT_CENTER = 0x0002;
// These special widths for LVM_SETCOLUMNWIDTH size a column to fit its contents, or its contents
// and its header.
inline constexpr int LVSCW_AUTOSIZE = -1;
inline constexpr int LVSCW_AUTOSIZE_USEHEADER = -2;
inline constexpr UINT LVHT_NOWHERE = 0x0001;
inline constexpr UINT LVHT_ONITEMLABEL = 0x0004;
// LVHT_ONITEM covers several parts of an item and includes LVHT_ONITEMLABEL (0x04), so test hits
// with & rather than ==.
inline constexpr UINT LVHT_ONITEM = 0x000E;

// Every list view message is an offset from LVM_FIRST, for example LVM_GETITEMCOUNT = 0x1004.
inline constexpr UINT LVM_FIRST = 0x1000;
inline constexpr UINT LVM_GETITEMCOUNT = LVM_FIRST + 4;
inline constexpr UINT LVM_DELETEITEM = LVM_FIRST + 8;
inline constexpr UINT LVM_DELETEALLITEMS = LVM_FIRST + 9;
inline constexpr UINT LVM_GETNEXTITEM = LVM_FIRST + 12;
inline constexpr UINT LVM_HITTEST = LVM_FIRST + 18;
inline constexpr UINT LVM_ENSUREVISIBLE = LVM_FIRST + 19;
inline constexpr UINT LVM_GETCOLUMNWIDTH = LVM_FIRST + 29;
inline constexpr UINT LVM_SETCOLUMNWIDTH = LVM_FIRST + 30;
inline constexpr UINT LVM_SETITEMSTATE = LVM_FIRST + 43;
inline constexpr UINT LVM_GETITEMSTATE = LVM_FIRST + 44;
inline constexpr UINT LVM_SETEXTENDEDLISTVIEWSTYLE = LVM_FIRST + 54;
inline constexpr UINT LVM_GETEXTENDEDLISTVIEWSTYLE = LVM_FIRST + 55;
inline constexpr UINT LVM_GETITEMW = LVM_FIRST + 75;
inline constexpr UINT LVM_SETITEMW = LVM_FIRST + 76;
inline constexpr UINT LVM_INSERTITEMW = LVM_FIRST + 77;
inline constexpr UINT LVM_GETCOLUMNW = LVM_FIRST + 95;
inline constexpr UINT LVM_SETCOLUMNW = LVM_FIRST + 96;
inline constexpr UINT LVM_INSERTCOLUMNW = LVM_FIRST + 97;
inline constexpr UINT LVM_GETITEMTEXTW = LVM_FIRST + 115;
inline constexpr UINT LVM_SETITEMTEXTW = LVM_FIRST + 116;
inline constexpr UINT LVN_ITEMCHANGED = static_cast<UINT>(-101);
inline constexpr UINT LVN_BEGINDRAG = static_cast<UINT>(-109);
inline constexpr UINT LVN_BEGINRDRAG = static_cast<UINT>(-111);

// iSubItem 0 is the item itself, and higher numbers are the columns after it.
struct LVITEMW {
    UINT mask;
    int iItem;
    int iSubItem;
    UINT state;
    UINT stateMask;
    LPWSTR pszText;
    int cchTextMax;
    int iImage;
    LPARAM lParam;
};
struct LVCOLUMNW {
    UINT mask;
    int fmt;
    int cx;
    LPWSTR pszText;
    int cchTextMax;
    int iSubItem;
};
// pt is in the list view's client coordinates. iItem comes back -1 when the point hits no item.
struct LVHITTESTINFO {
    POINT pt;
    UINT flags;
    int iItem;
    int iSubItem;
};
// With LVN_ITEMCHANGED, uChanged holds LVIF_ bits. Only when it includes LVIF_STATE are uOldState
// and uNewState meaningful.
struct NMLISTVIEW {
    NMHDR hdr;
    int iItem;
    int iSubItem;
    UINT uNewState;
    UINT uOldState;
    UINT uChanged;
    POINT ptAction;
    LPARAM lParam;
};
// NM_RCLICK and NM_CLICK of a list view carry the item under the point.
struct NMITEMACTIVATE {
    NMHDR hdr;
    int iItem;
    int iSubItem;
    UINT uNewState;
    UINT uOldState;
    UINT uChanged;
    POINT ptAction;
    LPARAM lParam;
    UINT uKeyFlags;
};

// ---- progress bars ----
inline constexpr DWORD PBS_SMOOTH = 0x01;
// PBM_SETRANGE32 takes the lower limit in wParam and the upper in lParam as full ints, with no
// 16-bit packing.
inline constexpr UINT PBM_SETPOS = WM_USER + 2;
inline constexpr UINT PBM_SETRANGE32 = WM_USER + 6;
// wParam TRUE: the lower limit, else the upper; lParam an optional PBRANGE.
inline constexpr UINT PBM_GETRANGE = WM_USER + 7;
inline constexpr UINT PBM_GETPOS = WM_USER + 8;
// PBRANGE is what PBM_GETRANGE fills when lParam points at one.
struct PBRANGE {
    int iLow;
    int iHigh;
};

// ---- tooltips ----
inline constexpr DWORD TTS_ALWAYSTIP = 0x01;
inline constexpr DWORD TTS_NOPREFIX = 0x02;
inline constexpr DWORD TTS_BALLOON = 0x40;
// With TTF_IDISHWND, uId holds the tool's window handle. With TTF_SUBCLASS, the tooltip watches
// that window's mouse messages itself; without it, they must be passed on through TTM_RELAYEVENT.
inline constexpr UINT TTF_IDISHWND = 0x0001;
inline constexpr UINT TTF_SUBCLASS = 0x0010;
inline constexpr UINT TTM_ACTIVATE = WM_USER + 1;
inline constexpr UINT TTM_SETDELAYTIME = WM_USER + 3;
inline constexpr UINT TTM_RELAYEVENT = WM_USER + 7;
inline constexpr UINT TTM_GETTOOLCOUNT = WM_USER + 13;
inline constexpr UINT TTM_SETMAXTIPWIDTH = WM_USER + 24;
inline constexpr UINT TTM_ADDTOOLW = WM_USER + 50;
inline constexpr UINT TTM_DELTOOLW = WM_USER + 51;
inline constexpr UINT TTN_GETDISPINFOW = static_cast<UINT>(-530);
// TTDT_ selects which delay TTM_SETDELAYTIME changes; lParam carries the time in milliseconds.
inline constexpr WPARAM TTDT_AUTOMATIC = 0;
inline constexpr WPARAM TTDT_RESHOW = 1;
inline constexpr WPARAM TTDT_AUTOPOP = 2;
inline constexpr WPARAM TTDT_INITIAL = 3;
// This pointer's value is -1: as lpszText it means the text is asked for later through
// TTN_GETDISPINFOW. It must never be dereferenced.
inline const LPWSTR LPSTR_TEXTCALLBACKW = reinterpret_cast<LPWSTR>(static_cast<intptr_t>(-1));

// Field order as on Windows; the size differs from the 32-bit system's 48
// bytes because pointers are 64-bit here.
struct TOOLINFOW {
    // cbSize must be set to sizeof(TOOLINFOW) before TTM_ADDTOOLW or TTM_DELTOOLW.
    UINT cbSize;
    UINT uFlags;
    HWND hwnd;
    UINT_PTR uId;
    RECT rect;
    HINSTANCE hinst;
    LPWSTR lpszText;
    LPARAM lParam;
    void* lpReserved;
};
// A TTN_GETDISPINFOW handler either points lpszText at its text or copies at most 79 characters
// plus a terminator into szText.
struct NMTTDISPINFOW {
    NMHDR hdr;
    LPWSTR lpszText;
    WCHAR szText[80];
    HINSTANCE hinst;
    UINT uFlags;
    LPARAM lParam;
};

// Control window class names.
inline constexpr const char16_t* WC_BUTTONW = u"Button";
inline constexpr const char16_t* WC_EDITW = u"Edit";
inline constexpr const char16_t* WC_STATICW = u"Static";
inline constexpr const char16_t* WC_COMBOBOXW = u"ComboBox";
inline constexpr const char16_t* WC_LISTBOXW = u"ListBox";
inline constexpr const char16_t* WC_TREEVIEWW = u"SysTreeView32";
inline constexpr const char16_t* WC_LISTVIEWW = u"SysListView32";
inline constexpr const char16_t* PROGRESS_CLASSW = u"msctls_progress32";
inline constexpr const char16_t* TOOLTIPS_CLASSW = u"tooltips_class32";
