// Drag and drop of address texts: the data object's format checks and
// copies, and scripted drags from the control onto its own drop window.
#include "Quamber/UserInterface/tests/TestControl.h"

#include "Platform/Testing/TestNames.h"
#include "Platform/Ui/testing/UiDriver.h"
#include "Platform/Win32/Clipboard.h"
#include "Quamber/Core/DtmInformation.h"

#include <gtest/gtest.h>


namespace axtest {
namespace {

using plat::ui::testing::DragScript;
using plat::ui::testing::DragStep;

// 33 UTF-16 characters; with the terminating zero that makes the 68 bytes the GetData and
// GetDataHere tests use.
constexpr const char16_t* kStation7 = u"Quamber.LiveList.Device.Address=7";

// Each call builds a fresh data object holding the given text.
plat::com::ComPtr<IDataObject> DataObject(const char16_t* text)
{
    return plat::com::ComPtr<IDataObject>::Adopt(new CaxDataObject(text));
}

// One QueryGetData case: a FORMATETC and the result expected for it; the name becomes the case's
// printed name.
struct FormatCase {
    const char* name;
    FORMATETC format;
    HRESULT expected;
};
// Lets gtest print the case's name rather than a dump of its bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

// Starts from the valid format and applies one change, so each case differs from the accepted
// format only in the fields changed.
FORMATETC With(void (*change)(FORMATETC&))
{
    FORMATETC format = AxDragDropFormat();
    change(format);
    return format;
}

class QueryGetData : public ::testing::TestWithParam<FormatCase> {};

// The last case shows the clipboard format is checked before lindex: with both wrong, the result
// is DV_E_FORMATETC rather than DV_E_LINDEX.
TEST_P(QueryGetData, ChecksTheFormatInOrder)
{
    FORMATETC format = GetParam().format;
    EXPECT_EQ(DataObject(kStation7)->QueryGetData(&format), GetParam().expected);
}

// tymed is tested as a bit mask: TYMED_ISTREAM alone is refused, while TYMED_ISTREAM |
// TYMED_HGLOBAL is accepted because the global-memory bit is present.
INSTANTIATE_TEST_SUITE_P(
    Cases, QueryGetData,
    ::testing::Values(
        FormatCase{"TheDtmsFormat", AxDragDropFormat(), S_OK},
        FormatCase{"OtherFormat", With([](FORMATETC& f) { f.cfFormat = 1; }), DV_E_FORMATETC},
        FormatCase{"IndexZero", With([](FORMATETC& f) { f.lindex = 0; }), DV_E_LINDEX},
        FormatCase{"StreamOnly", With([](FORMATETC& f) { f.tymed = TYMED_ISTREAM; }), DV_E_TYMED},
        FormatCase{"GlobalAmongOthers", With([](FORMATETC& f) { f.tymed = TYMED_ISTREAM | TYMED_HGLOBAL; }), S_OK},
        FormatCase{"IconAspect", With([](FORMATETC& f) { f.dwAspect = DVASPECT_ICON; }), DV_E_DVASPECT},
        FormatCase{"WrongFormatBeforeWrongIndex", With([](FORMATETC& f) { f.cfFormat = 1, f.lindex = 0; }),
                   DV_E_FORMATETC}),
    plat::testing::CaseName());

// Registered clipboard formats get ids of 0xC000 and above, which sets them apart from the
// predefined ones.
TEST(DataObject, FormatIsARegisteredPrivateOne)
{
    const UINT format = GetDragDropClipboardFormat();
    EXPECT_GE(format, 0xC000u);
    EXPECT_EQ(plat::ui::ClipboardFormatMimeType(format), "application/x-clipformat-quamber.deviceaddress");
    EXPECT_EQ(AxDragDropFormat().cfFormat, format);
}

// GetData allocates new global memory; a null pUnkForRelease leaves the caller owning it, so
// ReleaseStgMedium frees it. A null format or medium gives E_POINTER.
TEST(DataObject, GetDataCopiesTheTextWithItsZero)
{
    FORMATETC format = AxDragDropFormat();
    STGMEDIUM medium{};
    ASSERT_EQ(DataObject(kStation7)->GetData(&format, &medium), S_OK);
    EXPECT_EQ(medium.tymed, TYMED_HGLOBAL);
    EXPECT_EQ(medium.pUnkForRelease, nullptr);
    EXPECT_EQ(GlobalSize(medium.hGlobal), 68u);   // 33 characters and the zero, UTF-16
    const auto* text = static_cast<const char16_t*>(GlobalLock(medium.hGlobal));
    EXPECT_EQ(std::u16string(text), kStation7);
    GlobalUnlock(medium.hGlobal);
    ReleaseStgMedium(&medium);
    EXPECT_EQ(DataObject(kStation7)->GetData(&format, nullptr), E_POINTER);
    EXPECT_EQ(DataObject(kStation7)->GetData(nullptr, &medium), E_POINTER);
}

// GetDataHere writes into memory the caller allocated: 67 bytes is one short of the 68 needed, so
// only the second allocation succeeds.
TEST(DataObject, GetDataHereNeedsRoomForTheZero)
{
    auto data = DataObject(kStation7);
    FORMATETC format = AxDragDropFormat();
    STGMEDIUM medium{TYMED_HGLOBAL, GlobalAlloc(GMEM_MOVEABLE, 67), nullptr};
    EXPECT_EQ(data->GetDataHere(&format, &medium), STG_E_MEDIUMFULL);
    GlobalFree(medium.hGlobal);

    medium.hGlobal = GlobalAlloc(GMEM_MOVEABLE, 68);
    EXPECT_EQ(data->GetDataHere(&format, &medium), S_OK);
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(GlobalLock(medium.hGlobal))), kStation7);
    GlobalUnlock(medium.hGlobal);

    format.tymed = TYMED_HGLOBAL | TYMED_ISTREAM;   // must be exactly global memory
    EXPECT_EQ(data->GetDataHere(&format, &medium), DV_E_TYMED);
    format.tymed = TYMED_HGLOBAL;
    // The medium itself must be global memory as well, not only the requested format.
    medium.tymed = TYMED_ISTREAM;
    EXPECT_EQ(data->GetDataHere(&format, &medium), DV_E_TYMED);
    GlobalFree(medium.hGlobal);
}

// GetCanonicalFormatEtc reports DATA_S_SAMEFORMATETC yet still fills the output with tymed reduced
// to TYMED_HGLOBAL and a null ptd. Enumeration offers only the get direction with one format:
// asking for 2 yields 1 and S_FALSE, and the next call finds nothing.
TEST(DataObject, CanonicalFormatEnumerationAndTheRest)
{
    auto data = DataObject(kStation7);
    FORMATETC request = AxDragDropFormat();
    request.tymed = TYMED_HGLOBAL | TYMED_ISTREAM;
    FORMATETC canonical{};
    EXPECT_EQ(data->GetCanonicalFormatEtc(&request, &canonical), DATA_S_SAMEFORMATETC);
    EXPECT_EQ(canonical.tymed, TYMED_HGLOBAL);
    EXPECT_EQ(canonical.ptd, nullptr);

    IEnumFORMATETC* enumerator = nullptr;
    EXPECT_EQ(data->EnumFormatEtc(DATADIR_SET, &enumerator), E_NOTIMPL);
    ASSERT_EQ(data->EnumFormatEtc(DATADIR_GET, &enumerator), S_OK);
    FORMATETC formats[2]{};
    ULONG fetched = 0;
    EXPECT_EQ(enumerator->Next(2, formats, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 1u);
    EXPECT_EQ(formats[0].cfFormat, AxDragDropFormat().cfFormat);
    EXPECT_EQ(formats[0].lindex, -1);
    EXPECT_EQ(enumerator->Next(1, formats, nullptr), S_FALSE);
    enumerator->Release();

    EXPECT_EQ(data->SetData(&request, nullptr, FALSE), E_NOTIMPL);
    EXPECT_EQ(data->DAdvise(&request, 0, nullptr, nullptr), OLE_E_ADVISENOTSUPPORTED);
}

// ---- drags through the control ----

class DragAndDrop : public ControlFixture {
protected:
    // The control is created and shown, and Init must report VARIANT_TRUE, before the edit and
    // label children are looked up.
    void SetUp() override
    {
        ControlFixture::SetUp();
        CreateControl();
        ShowControl();
        ASSERT_EQ(Init(), VARIANT_TRUE);
        edit_ = GetDlgItem(window_, kEditId);
        label_ = GetDlgItem(window_, kLabelId);
    }
    // One scripted drag step at client point (3,3) of a window. keys 0 means no button is held,
    // which makes that step the drop; the last field, when true, presses Escape.
    DragStep Over(HWND window, DWORD keys = MK_LBUTTON) const { return DragStep{window, POINT{3, 3}, keys, false}; }
    HWND edit_ = nullptr;
    HWND label_ = nullptr;
};

// The first step passes over the label and the following ones over the edit, so the control sees
// one drag enter and no restores. The edit ends up showing the number after "=".
TEST_F(DragAndDrop, DropOnTheEditHandsTheTextToTheControl)
{
    DragScript script({Over(label_), Over(edit_), Over(edit_), Over(edit_, 0)});
    EXPECT_EQ(control_->DragDrop(kStation7, false, DROPEFFECT_COPY), DROPEFFECT_COPY);
    EXPECT_EQ(control_->droppedTexts, std::vector<std::u16string>{kStation7});
    EXPECT_EQ(plat::ui::testing::WindowTextOf(edit_), "7");
    EXPECT_EQ(control_->dragEnters, 1);
    EXPECT_EQ(control_->dragEnds, 1);
    EXPECT_EQ(control_->dragRestores, 0);
}

// With the right button the drop happens only at the step where the right button is released, even
// though the left one is still down; StepsLeft of 0 shows every step was used.
TEST_F(DragAndDrop, RightButtonDragDropsWhenTheRightButtonIsReleased)
{
    DragScript script({Over(edit_, MK_RBUTTON), Over(edit_, MK_RBUTTON | MK_LBUTTON), Over(edit_, MK_LBUTTON)});
    EXPECT_EQ(control_->DragDrop(kStation7, true, DROPEFFECT_COPY), DROPEFFECT_COPY);
    EXPECT_EQ(script.StepsLeft(), 0u);
}

// A control that refuses drops makes DragDrop return DROPEFFECT_NONE and drops nothing, yet the
// drag still ends once.
TEST_F(DragAndDrop, RefusedTextShowsNoEffectAndRestoresAtEachLook)
{
    control_->refuseDrops = true;
    DragScript script({Over(edit_), Over(edit_), Over(edit_, 0)});
    EXPECT_EQ(control_->DragDrop(kStation7, false, DROPEFFECT_COPY), DROPEFFECT_NONE);
    EXPECT_TRUE(control_->droppedTexts.empty());
    EXPECT_EQ(control_->dragRestores, 2 + 1);   // DragEnter, DragOver, then the leave at the drop
    EXPECT_EQ(control_->dragEnds, 1);
}

// The second step presses Escape, which cancels the drag: nothing is dropped, but the control
// still sees the drag end.
TEST_F(DragAndDrop, EscapeCancelsAndLeavesTheTarget)
{
    DragScript script({Over(edit_), DragStep{edit_, POINT{3, 3}, MK_LBUTTON, true}});
    EXPECT_EQ(control_->DragDrop(u"Quamber.LiveList.Device.Address=9", false, DROPEFFECT_COPY), DROPEFFECT_NONE);
    EXPECT_TRUE(control_->droppedTexts.empty());
    EXPECT_EQ(control_->dragEnds, 1);
}

TEST_F(DragAndDrop, SecondRunWhileDraggingFailsAndLeavesTheDragAlone)
{
    CCmRef<CaxDragSource> source;
    {
        auto* raw = new CaxDragSource(CCmRef<CaxUserInterfaceCore>(control_));
        source = raw;
        raw->Release();
    }
    HRESULT nested = S_OK;
    // Runs during the outer drag, which is at most once because of the guard, and tries a second
    // Run on the same source. A CCmException records its code; E_UNEXPECTED marks a nested Run
    // that returned normally.
    control_->onQueryDrop = [&] {
        if (nested != S_OK)
            return;
        try {
            source->Run(kStation7, false, DROPEFFECT_COPY);
            nested = E_UNEXPECTED;
        } catch (const CCmException& e) {
            nested = e.GetCode();
        }
    };
    DragScript script({Over(edit_), Over(edit_), Over(edit_, 0)});
    // The outer drag still drops once and completes, and InDrag is false afterwards.
    EXPECT_EQ(source->Run(kStation7, false, DROPEFFECT_COPY), DROPEFFECT_COPY);
    EXPECT_EQ(nested, E_FAIL);
    EXPECT_EQ(control_->droppedTexts.size(), 1u);
    EXPECT_FALSE(source->InDrag());
}

TEST_F(DragAndDrop, RegisteringAWindowTwiceLeavesOneTarget)
{
    control_->RegisterDragTarget(edit_);   // already registered by CreateControls
    control_->UnregisterDragTarget(label_);   // never registered: nothing changes
    DragScript script({Over(edit_), Over(edit_, 0)});
    EXPECT_EQ(control_->DragDrop(kStation7, false, DROPEFFECT_COPY), DROPEFFECT_COPY);
    EXPECT_EQ(control_->droppedTexts.size(), 1u);

    // Once the edit is unregistered, the same drag finds no target: DROPEFFECT_NONE, and the drop
    // count stays at 1.
    control_->UnregisterDragTarget(edit_);
    DragScript again({Over(edit_), Over(edit_, 0)});
    EXPECT_EQ(control_->DragDrop(kStation7, false, DROPEFFECT_COPY), DROPEFFECT_NONE);
    EXPECT_EQ(control_->droppedTexts.size(), 1u);
}

} // namespace
} // namespace axtest
